#!/usr/bin/python3
"""A udev testbed for the serial discovery tests, changed by commands on standard input.

Runs under umockdev-wrapper: sending an event looks the device up through the testbed.

Prints "root <dir>" once the testbed exists, then "done <n>" after the n-th command:
  usb <usb device name> <serial or -> <tty>   a USB adapter: usb_device, interface and tty
  tty <name>                                  a tty without USB ancestor
  uevent <tty> <action>                       an event ("remove", "change", "add", ...) of a tty
The testbed is removed at the end of the input.
"""
import sys

import gi

gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

HUB = '/devices/pci0000:00/0000:00:14.0/usb1/1-1'


def add(bed, record):
    """Adds the device; the testbed sends its "add" event once it sent a first event itself."""
    bed.add_from_string(record)
    if not getattr(bed, 'sending', False):
        bed.uevent('/sys' + record.split('\n')[0][3:], 'add')
        bed.sending = True


def main():
    bed = UMockdev.Testbed.new()
    ttys = {}
    print('root', bed.get_root_dir(), flush=True)
    count = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == 'usb':
            name, serial, tty = words[1:4]
            device = HUB + '/' + name
            record = 'P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n' % device
            if serial != '-':
                record += 'A: serial=%s\n' % serial
            add(bed, record)
            interface = device + '/' + name + ':1.0'
            add(bed, 'P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n' % interface)
            ttys[tty] = interface + '/' + tty + '/tty/' + tty
        elif words[0] == 'tty':
            ttys[words[1]] = '/devices/platform/serial8250/tty/' + words[1]
        elif words[0] == 'uevent':
            bed.uevent('/sys' + ttys[words[1]], words[2])
        if words[0] in ('usb', 'tty'):
            tty = words[-1]
            add(bed, 'P: %s\nN: %s\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/%s\n'
                                % (ttys[tty], tty, tty))
        count += 1
        print('done', count, flush=True)


if __name__ == '__main__':
    main()
