#!/usr/bin/env python3
"""Cross-checks the right-ascension and declination texts against astropy's Angle.

Reads a tab-separated table (degrees of right ascension, degrees of declination, decimals, the
right-ascension text, the declination text, and the degrees read back from both texts) and checks:
- astropy prints the same texts for the same angles (right ascension wrapped into 0 to 360), except
  where its rounding cannot be compared (see not_comparable),
- astropy reads the printed texts as the same angles that were read back.
Exits 0 when all rows agree, 1 when some do not (listing them), 77 when astropy is missing.
"""

import math
import sys

try:
    import astropy.units as u
    from astropy.coordinates import Angle
except ImportError:
    sys.exit(77)


def not_comparable(seconds, decimals):
    """Seconds whose printed form astropy cannot be compared on: those within a hair of a rounding
    tie, and those from 60 - 10**-decimals up to 60 - 0.5 * 10**-decimals, which astropy 5.2
    carries into the next minute too early (59.907 prints as 00.0 of the next minute at one
    decimal, 59 as 00 at none)."""
    scaled = seconds * 10**decimals
    if abs(scaled - math.floor(scaled) - 0.5) < 1e-6:
        return True
    return 60 - 10.0**-decimals - 1e-9 <= seconds < 60 - 0.5 * 10.0**-decimals + 1e-9


def seconds_of(value):
    value = abs(value)
    minutes = (value - math.floor(value)) * 60
    return (minutes - math.floor(minutes)) * 60


def main(path):
    failures = []
    skipped = 0
    rows = 0
    with open(path, encoding="utf-8") as table:
        for line in table:
            ra, dec, decimals, ra_text, dec_text, ra_read, dec_read = line.rstrip("\n").split("\t")
            ra, dec, decimals = float(ra), float(dec), int(decimals)
            ra_read, dec_read = float(ra_read), float(dec_read)
            rows += 1

            wrapped = Angle(ra, u.deg).wrap_at(360 * u.deg)
            if not_comparable(seconds_of(wrapped.hour), decimals):
                skipped += 1
            else:
                expected = wrapped.to_string(unit=u.hourangle, sep=("h ", "m ", "s"), precision=decimals, pad=True)
                if expected.startswith("24h"):
                    expected = "00h" + expected[3:]
                if expected != ra_text:
                    failures.append(f"RA {ra!r} ({decimals}): astropy {expected!r}, here {ra_text!r}")
            parsed = Angle(ra_text, unit=u.hourangle).degree
            if abs(parsed - ra_read) > 1e-9:
                failures.append(f"RA text {ra_text!r}: astropy reads {parsed!r}, here {ra_read!r}")

            if not_comparable(seconds_of(dec), decimals):
                skipped += 1
            else:
                expected = Angle(dec, u.deg).to_string(
                    unit=u.deg, sep=("° ", "′ ", "″"), precision=decimals, pad=True, alwayssign=True)
                if expected != dec_text:
                    failures.append(f"Dec {dec!r} ({decimals}): astropy {expected!r}, here {dec_text!r}")
            parsed = Angle(dec_text, unit=u.deg).degree
            if abs(parsed - dec_read) > 1e-9:
                failures.append(f"Dec text {dec_text!r}: astropy reads {parsed!r}, here {dec_read!r}")

    print(f"{rows} rows, {skipped} values not comparable skipped, {len(failures)} disagreements")
    for failure in failures[:30]:
        print(failure)
    if skipped > rows // 50:
        print("too many values skipped")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
