#!/usr/bin/env python3
"""Logs the values of one data tag to a CSV file: elapsed seconds and value.

    log_tag_csv.py TAG FILE [SECONDS]

TAG as the viewer writes it, four hexadecimal digits (00A1), or in decimal
with fewer digits (161).

One line is written and flushed per packet, so an interrupted run keeps every
line it logged.
"""

import csv
import sys
import time

import telquin


def parse_tag(text):
    return int(text, 16) if any(c in "abcdefABCDEF" for c in text) or len(text) == 4 else int(text)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    tag = parse_tag(sys.argv[1])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else None
    with telquin.Provider() as p, open(sys.argv[2], "w", newline="") as out:
        log = csv.writer(out)
        log.writerow(["seconds", f"tag {tag:04X}"])
        start = time.monotonic()
        count = 0
        try:
            for packet in p.packets(seconds=seconds, tag=tag):
                log.writerow([f"{time.monotonic() - start:.3f}", packet.value])
                out.flush()
                count += 1
        except KeyboardInterrupt:
            pass
    print(f"log_tag_csv: {count} values of tag {tag:04X} in {sys.argv[2]}")


if __name__ == "__main__":
    try:
        main()
    except (telquin.NoBaseStationError, telquin.ComError, OSError, ValueError) as error:
        sys.exit(f"log_tag_csv: {error}")
