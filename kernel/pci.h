// PCI through the configuration ports 0xCF8/0xCFC (configuration mechanism
// #1): finding the functions present and reading their registers.
#pragma once

#include <stdint.h>

enum : uint16_t {
    PCI_CONFIG_ADDRESS = 0xCF8,
    PCI_CONFIG_DATA = 0xCFC,
};

// Offsets in a function's configuration space.
enum : uint8_t {
    PCI_VENDOR_DEVICE = 0x00,
    PCI_COMMAND = 0x04,
    PCI_CLASS = 0x08,              // class, subclass, programming interface, revision
    PCI_HEADER = 0x0C,             // the header type in bits 16-23
    PCI_BAR0 = 0x10,
    PCI_BRIDGE_BUSES = 0x18,       // a bridge's primary, secondary and last bus
};

enum : uint16_t {
    PCI_COMMAND_IO = 0x0001,
    PCI_COMMAND_BUS_MASTER = 0x0004,
};

constexpr uint8_t PCI_HEADER_MULTIFUNCTION = 0x80;
constexpr uint8_t PCI_HEADER_TYPE_MASK = 0x7F;
constexpr uint8_t PCI_HEADER_BRIDGE = 0x01;
constexpr uint8_t PCI_CLASS_MASS_STORAGE = 0x01;
constexpr uint8_t PCI_SUBCLASS_IDE = 0x01;
constexpr uint8_t PCI_CLASS_BRIDGE = 0x06;
constexpr uint8_t PCI_SUBCLASS_PCI_BRIDGE = 0x04;
// An I/O BAR has bit 0 set; its port is the rest, without the two flag bits.
constexpr uint32_t PCI_BAR_IO = 0x1;
constexpr uint32_t PCI_BAR_IO_MASK = 0xFFFC;

constexpr uint32_t PCI_BUSES = 256;
constexpr uint8_t PCI_DEVICES = 32;
constexpr uint8_t PCI_FUNCTIONS = 8;

struct pci_address {
    uint8_t bus, device, function;
};

struct pci_function {
    pci_address address;
    uint16_t vendor_id, device_id;
    uint8_t class_code, subclass, prog_if;
};

uint32_t pci_config_read(pci_address at, uint8_t offset);
void pci_config_write(pci_address at, uint8_t offset, uint32_t value);

// Calls visit for every function present, bus by bus in the order bridges
// lead to them. Each bus is walked once, however the bridges are set up.
void pci_enumerate(void (*visit)(const pci_function &found, void *context), void *context);

// The I/O port of a BAR, or 0 when it is a memory BAR or unset.
uint16_t pci_io_bar(pci_address at, uint8_t index);

// Turns on the command register's bits (I/O decoding, bus mastering).
void pci_enable(pci_address at, uint16_t command_bits);
