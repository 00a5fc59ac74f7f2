#!/usr/bin/env python3
"""Marks the probe tools folder.

The application finds its probe tools by looking for this file. On this
platform it is a stand-in: turning packet captures into USB traces is not
available here. The vendor probes are traced directly by libusbtap, whose
trace lands in probe-out/usb-trace.txt next to the probe's findings.
"""

import sys


def main(argv):
    print(__doc__.strip())
    if len(argv) > 1:
        print("pcap_to_trace.py: converting captures is not available in this stand-in; nothing was converted.",
              file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
