# gdb commands for `make debug`, run once tools/debug.sh has attached gdb
# to QEMU's stub: stop wherever the system meets a condition it cannot
# handle (every such place calls debug_break), showing why.
set confirm off
set pagination off
break debug_break
commands
  printf "debug_break: last_interrupt = %u, tick_count = %lu\n", last_interrupt, tick_count
  if last_error != 0
    printf "last_error = %s\n", last_error
  end
  backtrace 6
end
echo Stopping at every debug_break; type `continue` to go on.\n
continue
