#!/usr/bin/env python3
"""Prints every packet the base station receives, for a while.

    print_packets.py [SECONDS]      (default 10; 0 runs until Ctrl+C)
"""

import argparse
import sys

import telquin


def main():
    parser = argparse.ArgumentParser(description="Prints every packet the base station receives, for a while.")
    parser.add_argument("seconds", nargs="?", type=float, default=10.0,
                        help="how long to listen (default 10; 0 runs until Ctrl+C)")
    seconds = parser.parse_args().seconds
    with telquin.Provider() as p:
        print(f"Telquin {p.version}, driver {p.dll_version}")
        print("station  tag   value                status  RSSI    CV  low-batt  error")
        try:
            for k in p.packets(seconds=seconds or None):
                print(f"{k.base_station:7}  {k.tag:04X}  {k.value:<20.20} {k.status:6}  {k.rssi:4}  "
                      f"{k.cv:4}  {'yes' if k.batt_low else 'no':8}  {'yes' if k.error else 'no'}")
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    try:
        main()
    except telquin.NoBaseStationError as error:
        sys.exit(f"print_packets: {error}")
    except telquin.ComError as error:
        sys.exit(f"print_packets: {error}")
