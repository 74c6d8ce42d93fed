# The musl port: no QEMU needed. The image check reads the linked kernel;
# the probe runs the port's libc.a on the host as the kernel runs it.
qb_system_test(port_image_code test_port_image_code.py)
qb_system_test(port_libc test_port_libc.py)
