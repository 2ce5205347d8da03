#!/usr/bin/env python3
"""Writes the XISF and KXIF fixtures of the image tests with nothing but Python's standard
library (struct and zlib), following the public XISF 1.0 description, so that the readers are
checked against files that the program's own writers did not make.

Sample values follow fixtureSample() below; XISFFixtureTests.cpp computes the same values.
Run from anywhere: python3 tests/data/xisf/make_fixtures.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
KXIF_DIR = os.path.join(HERE, "..", "kxif")


def fixture_sample(x, y, c):
    """Channel c at column x of row y: integers that fit 16 bits, with the extremes."""
    if x == 0 and y == 0:
        return 65535
    return (x * 1000 + y * 37 + c * 300) % 65536


def shuffle(data, item):
    n = len(data) // item
    out = bytearray(len(data))
    for i in range(item):
        for j in range(n):
            out[i * n + j] = data[j * item + i]
    out[n * item:] = data[n * item:]
    return bytes(out)


def block_file(magic, header, data):
    return magic + struct.pack("<II", len(header), 0) + header + data


def place(magic, make_header, data):
    """The header's data position depends on the header's length: iterate until it settles."""
    position = 0
    while True:
        header = make_header(position).encode("utf-8")
        if 16 + len(header) == position:
            return block_file(magic, header, data)
        position = 16 + len(header)


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


def gray_uint16_zlib_sh():
    width, height = 5, 4
    plain = b"".join(struct.pack("<H", fixture_sample(x, y, 0)) for y in range(height) for x in range(width))
    packed = zlib.compress(shuffle(plain, 2))
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf" '
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                'xsi:schemaLocation="http://www.pixinsight.com/xisf http://pixinsight.com/xisf/xisf-1.0.xsd">\n'
                '<!--\nWritten by the fixture script\n-->\n'
                f'<Image geometry="{width}:{height}:1" sampleFormat="UInt16" colorSpace="Gray" imageType="Light" '
                f'compression="zlib+sh:{len(plain)}:2" location="attachment:{position}:{len(packed)}">\n'
                '  <Property id="Observation:Object:Name" type="String">NGC 7000</Property>\n'
                '  <Property id="Instrument:ExposureTime" type="Float32" value="180"/>\n'
                '  <Property id="Observation:Time:Start" type="TimePoint" value="2023-08-12T21:30:05.5Z"/>\n'
                '  <FITSKeyword name="TELESCOP" value="\'Refractor\'" comment="telescope"/>\n'
                '</Image>\n'
                '<Metadata>\n'
                '  <Property id="XISF:CreationTime" type="String">2023-08-13T08:00:00Z</Property>\n'
                '  <Property id="XISF:CreatorApplication" type="String">fixture script</Property>\n'
                '  <Property id="XISF:BlockAlignmentSize" type="UInt16" value="1"/>\n'
                '</Metadata>\n'
                '</xisf>\n')
    return place(b"XISF0100", header, packed)


def rgb_float32_normal_big():
    width, height = 4, 3
    plain = b"".join(struct.pack(">f", fixture_sample(x, y, c) / 4.0)
                     for y in range(height) for x in range(width) for c in range(3))
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
                f'<Image geometry="{width}:{height}:3" sampleFormat="Float32" bounds="0:16384" colorSpace="RGB" '
                f'pixelStorage="Normal" byteOrder="big" location="attachment:{position}:{len(plain)}"/>'
                '</xisf>')
    return place(b"XISF0100", header, plain)


def rgb_float32_zlib_sh_subblocks():
    """Planar RGB floats, byte-shuffled as one block by 4-byte items and only then cut into four
    sub-blocks of unequal length (none of them a whole number of samples), each deflated alone."""
    width, height = 6, 5
    plain = b"".join(struct.pack("<f", fixture_sample(x, y, c) / 2.0)
                     for c in range(3) for y in range(height) for x in range(width))
    shuffled = shuffle(plain, 4)
    cuts = [0, 97, 203, 301, len(shuffled)]
    parts = [zlib.compress(shuffled[a:b]) for a, b in zip(cuts, cuts[1:])]
    subblocks = ":".join(f"{len(p)},{b - a}" for p, a, b in zip(parts, cuts, cuts[1:]))
    packed = b"".join(parts)
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
                f'<Image geometry="{width}:{height}:3" sampleFormat="Float32" bounds="0:32768" colorSpace="RGB" '
                f'compression="zlib+sh:{len(plain)}:4" subblocks="{subblocks}" '
                f'location="attachment:{position}:{len(packed)}"/>'
                '</xisf>')
    return place(b"XISF0100", header, packed)


def rgb_float32_1x1_zlib_sh_stored():
    """A 1 x 1 RGB image whose three floats would grow under zlib: stored as they are, byte-shuffled
    as "+sh" has it, the block's compressed size equal to its uncompressed size."""
    plain = struct.pack("<3f", -1.5, 0.25, 65535.0)
    stored = shuffle(plain, 4)
    assert len(zlib.compress(stored)) >= len(stored)
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
                '<Image geometry="1:1:3" sampleFormat="Float32" bounds="0:1" colorSpace="RGB" '
                f'compression="zlib+sh:{len(plain)}:4" location="attachment:{position}:{len(stored)}"/>'
                '</xisf>')
    return place(b"XISF0100", header, stored)


def noise_byte(i):
    """Byte i (64 to 127) of the noise in the low bytes of the last 64 samples below."""
    state = 7
    for _ in range(i - 63):
        state = (state * 1103515245 + 12345) % 2**31
    return (state >> 16) & 0xFF


def noise_sample(i):
    """Sample i of the 16 x 8 image: a repeating low byte, noise in the low bytes of the last 64
    samples, a small high byte."""
    low = noise_byte(i) if i >= 64 else (i % 4) * 16
    return low | ((i % 8 + 1) << 8)


def gray_uint16_zlib_sh_noise_subblock():
    """Shuffled by 2-byte items and cut into three sub-blocks: the first 64 low bytes, the 64 low
    bytes of noise and the 128 high bytes. The noise would not shrink, so it is stored as it is
    between the two deflated sub-blocks."""
    width, height = 16, 8
    plain = b"".join(struct.pack("<H", noise_sample(i)) for i in range(width * height))
    shuffled = shuffle(plain, 2)
    cuts = [0, 64, 128, len(shuffled)]
    parts = []
    for index, (a, b) in enumerate(zip(cuts, cuts[1:])):
        packed = zlib.compress(shuffled[a:b])
        assert (len(packed) >= b - a) == (index == 1)
        parts.append(shuffled[a:b] if index == 1 else packed)
    subblocks = ":".join(f"{len(p)},{b - a}" for p, a, b in zip(parts, cuts, cuts[1:]))
    packed = b"".join(parts)
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">'
                f'<Image geometry="{width}:{height}:1" sampleFormat="UInt16" colorSpace="Gray" '
                f'compression="zlib+sh:{len(plain)}:2" subblocks="{subblocks}" '
                f'location="attachment:{position}:{len(packed)}"/>'
                '</xisf>')
    return place(b"XISF0100", header, packed)


def kxif_zlib_and_stored():
    """One gray layer of two channels' worth: a 3 x 2 channel stored as it is, then zlib."""
    width, height = 3, 2
    first = b"".join(struct.pack("<f", fixture_sample(x, y, 0)) for y in range(height) for x in range(width))
    second = b"".join(struct.pack("<f", fixture_sample(x, y, 1)) for y in range(height) for x in range(width))
    packed = zlib.compress(second)
    def header(position):
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<kxif xmlns="urn:fixture" version="1.0">'
                f'<image uuid="FIXTURE" geometry="{width}:{height}:1:2" colorspace="Gray" bounds="0:65535">'
                '<adjustments enabled="yes"/>'
                '<property name="observation:object:name" type="string">IC 1396</property>'
                f'<layer uuid="L0" name="Stored" visible="yes" locked="no" active="yes" blendmode="0" opacity="1" '
                f'frame="{{{{0, 0}}, {{{width}, {height}}}}}">'
                f'<channel visible="yes" active="yes" compression=":{len(first)}" '
                f'location="attachment:{position}:{len(first)}"/></layer>'
                f'<layer uuid="L1" name="Deflated" visible="no" locked="no" active="no" blendmode="2" opacity="0.5" '
                f'frame="{{{{1, 1}}, {{{width}, {height}}}}}">'
                f'<channel visible="yes" active="yes" compression="zlib:{len(second)}" '
                f'location="attachment:{position + len(first)}:{len(packed)}"/></layer>'
                '</image>'
                '<metadata><property name="KXIF:creatorApplication" type="string">fixture script 1.0 (1)</property>'
                '</metadata></kxif>')
    return place(b"KXIF0100", header, first + packed)


if __name__ == "__main__":
    write(os.path.join(HERE, "gray_uint16_zlib_sh.xisf"), gray_uint16_zlib_sh())
    write(os.path.join(HERE, "rgb_float32_normal_big.xisf"), rgb_float32_normal_big())
    write(os.path.join(HERE, "rgb_float32_zlib_sh_subblocks.xisf"), rgb_float32_zlib_sh_subblocks())
    write(os.path.join(HERE, "rgb_float32_1x1_zlib_sh_stored.xisf"), rgb_float32_1x1_zlib_sh_stored())
    write(os.path.join(HERE, "gray_uint16_zlib_sh_noise_subblock.xisf"), gray_uint16_zlib_sh_noise_subblock())
    write(os.path.join(KXIF_DIR, "gray_two_layers.kxif"), kxif_zlib_and_stored())
