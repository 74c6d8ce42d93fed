// PCI enumeration. A bus is walked from the host bridge down through every
// PCI-to-PCI bridge; a bus number met twice (a bridge set up wrongly, or a
// loop) is not walked again, so the walk always ends.
#include "pci.h"

#include "machine.h"

constexpr uint32_t PCI_CONFIG_ENABLE = 0x80000000;
// Vendor IDs that no function has: 0xFFFF where nothing answers, 0 on
// buses that read as zero.
constexpr uint16_t PCI_NO_VENDOR = 0xFFFF;
constexpr uint16_t PCI_VENDOR_ZERO = 0x0000;

static uint32_t config_address(pci_address at, uint8_t offset)
{
    return PCI_CONFIG_ENABLE | (uint32_t)at.bus << 16 | (uint32_t)(at.device & 0x1F) << 11 |
           (uint32_t)(at.function & 0x7) << 8 | (offset & 0xFC);
}

uint32_t pci_config_read(pci_address at, uint8_t offset)
{
    port_outl(PCI_CONFIG_ADDRESS, config_address(at, offset));
    return port_inl(PCI_CONFIG_DATA);
}

void pci_config_write(pci_address at, uint8_t offset, uint32_t value)
{
    port_outl(PCI_CONFIG_ADDRESS, config_address(at, offset));
    port_outl(PCI_CONFIG_DATA, value);
}

static bool present(pci_address at)
{
    uint16_t vendor = (uint16_t)pci_config_read(at, PCI_VENDOR_DEVICE);
    return vendor != PCI_NO_VENDOR && vendor != PCI_VENDOR_ZERO;
}

static uint8_t header_type(pci_address at)
{
    return (uint8_t)(pci_config_read(at, PCI_HEADER) >> 16);
}

struct pci_walk {
    void (*visit)(const pci_function &, void *);
    void *context;
    uint8_t walked[PCI_BUSES / 8];
};

static void walk_bus(pci_walk &walk, uint8_t bus);

static void walk_function(pci_walk &walk, pci_address at)
{
    uint32_t ids = pci_config_read(at, PCI_VENDOR_DEVICE);
    uint32_t class_register = pci_config_read(at, PCI_CLASS);
    pci_function found = {
        .address = at,
        .vendor_id = (uint16_t)ids,
        .device_id = (uint16_t)(ids >> 16),
        .class_code = (uint8_t)(class_register >> 24),
        .subclass = (uint8_t)(class_register >> 16),
        .prog_if = (uint8_t)(class_register >> 8),
    };
    walk.visit(found, walk.context);
    if (found.class_code == PCI_CLASS_BRIDGE && found.subclass == PCI_SUBCLASS_PCI_BRIDGE &&
        (header_type(at) & PCI_HEADER_TYPE_MASK) == PCI_HEADER_BRIDGE)
        walk_bus(walk, (uint8_t)(pci_config_read(at, PCI_BRIDGE_BUSES) >> 8));
}

static void walk_bus(pci_walk &walk, uint8_t bus)
{
    uint8_t bit = (uint8_t)(1u << (bus % 8));
    if (walk.walked[bus / 8] & bit)
        return;
    walk.walked[bus / 8] |= bit;
    for (uint8_t device = 0; device < PCI_DEVICES; device++) {
        pci_address at = {bus, device, 0};
        if (!present(at))
            continue;
        uint8_t functions = (header_type(at) & PCI_HEADER_MULTIFUNCTION) ? PCI_FUNCTIONS : 1;
        for (uint8_t function = 0; function < functions; function++) {
            at.function = function;
            if (present(at))
                walk_function(walk, at);
        }
    }
}

// A multi-function host bridge is one host controller per function, and
// function n's buses start at bus n.
void pci_enumerate(void (*visit)(const pci_function &, void *), void *context)
{
    pci_walk walk = {visit, context, {}};
    pci_address host = {0, 0, 0};
    uint8_t hosts = present(host) && (header_type(host) & PCI_HEADER_MULTIFUNCTION) ? PCI_FUNCTIONS : 1;
    for (uint8_t function = 0; function < hosts; function++) {
        host.function = function;
        if (function == 0 || present(host))
            walk_bus(walk, function);
    }
}

uint16_t pci_io_bar(pci_address at, uint8_t index)
{
    uint32_t bar = pci_config_read(at, (uint8_t)(PCI_BAR0 + 4 * index));
    return (bar & PCI_BAR_IO) ? (uint16_t)(bar & PCI_BAR_IO_MASK) : 0;
}

// The status half of the register clears the bits written as 1: it gets 0s.
void pci_enable(pci_address at, uint16_t command_bits)
{
    uint16_t command = (uint16_t)pci_config_read(at, PCI_COMMAND);
    pci_config_write(at, PCI_COMMAND, (uint32_t)(command | command_bits));
}
