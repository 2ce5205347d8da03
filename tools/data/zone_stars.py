"""Star zone files on a geodesic grid: reading (vectorised with numpy) and writing.

A zone file is a 32-byte header of eight little-endian 32-bit integers (magic 0x835f040a, record
type, major and minor version, grid level, magnitude minimum in millimagnitudes, magnitude range in
millimagnitudes, magnitude steps), then one u32 star count per zone of the level's grid
(20 x 4^level triangles), then the records zone by zone.

The grid: an icosahedron in equatorial J2000 coordinates (x towards right ascension 0, z towards
the north pole), its 20 faces in a fixed order, each face split recursively into four (corner 0
with the midpoints of its edges, corner 1 likewise, corner 2 likewise, then the middle triangle).
Each zone has a centre (the normalised sum of its corners) and two tangent axes: axis 0 = z x
centre, axis 1 = centre x axis 0. A star lies at centre + x0 * axis0 + x1 * axis1 (then
normalised), with x0 and x1 the record's integers times the file's position scale: the largest
tangent-plane coordinate of any zone corner of the level, divided by the largest integer of the
record type.

Record types:
  0 (28 bytes): HIP number (24 bits), component byte, x0 and x1 (i32), B-V index (u8), magnitude
    index (u8), spectral index (u16), proper motion dx0 and dx1 and parallax (i32).
  1 (10 bytes): one 80-bit little-endian integer: x0 (20 bits, signed), x1 (20), dx0 (14), dx1
    (14), B-V index (7 bits), magnitude index (5 bits), from the least significant end.
Magnitude = (minimum + index x range / steps) / 1000; B-V = index x 4 / 127 - 0.5.
Positions are J2000 at epoch 2000.0 (the proper motion is not applied).
"""

import struct

import numpy as np

MAGIC = 0x835F040A
RECORD_SIZES = {0: 28, 1: 10}
MAX_POSITION = {0: (1 << 31) - 1, 1: (1 << 19) - 1}

_G = 0.5 * (1.0 + np.sqrt(5.0))
_B = 1.0 / np.sqrt(1.0 + _G * _G)
_A = _B * _G
_CORNERS = np.array([
    (_A, -_B, 0.0), (_A, _B, 0.0), (-_A, _B, 0.0), (-_A, -_B, 0.0),
    (0.0, _A, -_B), (0.0, _A, _B), (0.0, -_A, _B), (0.0, -_A, -_B),
    (-_B, 0.0, _A), (_B, 0.0, _A), (_B, 0.0, -_A), (-_B, 0.0, -_A),
])
_FACES = [
    (1, 0, 10), (0, 1, 9), (0, 9, 6), (9, 8, 6), (0, 7, 10), (6, 7, 0), (7, 6, 3), (6, 8, 3),
    (11, 10, 7), (7, 3, 11), (3, 2, 11), (2, 3, 8), (10, 11, 4), (2, 4, 11), (5, 4, 2), (2, 8, 5),
    (4, 1, 10), (4, 5, 1), (5, 9, 1), (8, 9, 5),
]


def _unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def zone_triangles(level):
    """Corners of the zones of a level, shape (20 * 4**level, 3, 3), in zone order."""
    tri = _CORNERS[np.array(_FACES)]
    for _ in range(level):
        c0, c1, c2 = tri[:, 0], tri[:, 1], tri[:, 2]
        e0, e1, e2 = _unit(c1 + c2), _unit(c2 + c0), _unit(c0 + c1)
        children = np.stack([
            np.stack([c0, e2, e1], axis=1),
            np.stack([e2, c1, e0], axis=1),
            np.stack([e1, e0, c2], axis=1),
            np.stack([e0, e1, e2], axis=1),
        ], axis=1)
        tri = children.reshape(-1, 3, 3)
    return tri


def zone_frames(level):
    """(centres, axis0, axis1, largest tangent coordinate of any corner) of a level's zones."""
    tri = zone_triangles(level)
    centre = _unit(tri.sum(axis=1))
    axis0 = _unit(np.cross(np.array([0.0, 0.0, 1.0]), centre))
    axis1 = np.cross(centre, axis0)
    d = tri - centre[:, None, :]
    mu0 = np.einsum('zkc,zc->zk', d, axis0)
    mu1 = np.einsum('zkc,zc->zk', d, axis1)
    f = 1.0 / np.sqrt(1.0 - mu0 * mu0 - mu1 * mu1)
    largest = max(np.abs(mu0 * f).max(), np.abs(mu1 * f).max())
    return centre, axis0, axis1, largest


def _signed(values, bits):
    values = values.astype(np.int64)
    return np.where(values >= (1 << (bits - 1)), values - (1 << bits), values)


def read_zone_file(path):
    """Every star of a zone file as a dict of numpy arrays: ra, dec (degrees), vmag, bv, hip
    (0 when none), component, zone."""
    data = open(path, 'rb').read()
    if len(data) < 32:
        raise ValueError(f'{path}: shorter than its header')
    magic, rtype, _major, _minor, level, mag_min, mag_range, mag_steps = struct.unpack('<IIIIIiII', data[:32])
    if magic != MAGIC or rtype not in RECORD_SIZES or level > 7 or mag_steps == 0:
        raise ValueError(f'{path}: not a star zone file of a known record type')
    nzones = 20 * 4 ** level
    size = RECORD_SIZES[rtype]
    if len(data) < 32 + 4 * nzones:
        raise ValueError(f'{path}: zone table cut short')
    counts = np.frombuffer(data, dtype='<u4', count=nzones, offset=32).astype(np.int64)
    start = 32 + 4 * nzones
    total = int(counts.sum())
    if len(data) != start + total * size:
        raise ValueError(f'{path}: {len(data)} bytes where the zone table asks for {start + total * size}')
    raw = np.frombuffer(data, dtype=np.uint8, count=total * size, offset=start).reshape(total, size)
    zone = np.repeat(np.arange(nzones), counts)
    if rtype == 0:
        hip = raw[:, 0].astype(np.int64) | raw[:, 1].astype(np.int64) << 8 | raw[:, 2].astype(np.int64) << 16
        hip = _signed(hip, 24)
        component = raw[:, 3].astype(np.int64)
        x0 = raw[:, 4:8].copy().view('<i4').ravel().astype(np.float64)
        x1 = raw[:, 8:12].copy().view('<i4').ravel().astype(np.float64)
        bv_index = raw[:, 12].astype(np.int64)
        mag_index = raw[:, 13].astype(np.int64)
    else:
        lo = raw[:, 0:8].copy().view('<u8').ravel()
        hi = raw[:, 8:10].copy().view('<u2').ravel().astype(np.uint64)
        x0 = _signed(lo & np.uint64(0xFFFFF), 20).astype(np.float64)
        x1 = _signed((lo >> np.uint64(20)) & np.uint64(0xFFFFF), 20).astype(np.float64)
        # dx0 bits 40-53, dx1 bits 54-67, B-V bits 68-74, magnitude bits 75-79.
        bits_64_79 = hi
        bv_index = ((bits_64_79 >> np.uint64(4)) & np.uint64(0x7F)).astype(np.int64)
        mag_index = ((bits_64_79 >> np.uint64(11)) & np.uint64(0x1F)).astype(np.int64)
        hip = np.zeros(total, dtype=np.int64)
        component = np.zeros(total, dtype=np.int64)
    centre, axis0, axis1, largest = zone_frames(level)
    scale = largest / MAX_POSITION[rtype]
    v = centre[zone] + (x0 * scale)[:, None] * axis0[zone] + (x1 * scale)[:, None] * axis1[zone]
    v = _unit(v)
    ra = np.degrees(np.arctan2(v[:, 1], v[:, 0])) % 360.0
    dec = np.degrees(np.arcsin(np.clip(v[:, 2], -1.0, 1.0)))
    vmag = (mag_min + mag_index * mag_range / mag_steps) / 1000.0
    bv = bv_index * (4.0 / 127.0) - 0.5
    return {'ra': ra, 'dec': dec, 'vmag': vmag, 'bv': bv, 'hip': hip, 'component': component, 'zone': zone}


def write_zone_file(path, rtype, level, stars, mag_min=-2000, mag_range=12800, mag_steps=256):
    """Writes stars (a list of dicts with ra, dec, mag and, for type 0, hip and bv) as a zone file:
    for making small fixtures. Each star goes to the zone whose centre is nearest."""
    centre, axis0, axis1, largest = zone_frames(level)
    scale = largest / MAX_POSITION[rtype]
    by_zone = [[] for _ in range(len(centre))]
    for s in stars:
        ra, dec = np.radians(s['ra']), np.radians(s['dec'])
        v = np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
        z = int(np.argmax(centre @ v))
        t = v / (v @ centre[z])  # onto the zone's tangent plane
        x0 = int(round((t @ axis0[z]) / scale))
        x1 = int(round((t @ axis1[z]) / scale))
        mag = int(round((s['mag'] * 1000 - mag_min) * mag_steps / mag_range))
        bv = int(round((s.get('bv', 0.5) + 0.5) * 127 / 4))
        if rtype == 0:
            rec = struct.pack('<I', s.get('hip', 0) & 0xFFFFFF | (s.get('component', 0) << 24))
            rec += struct.pack('<iiBBHiii', x0, x1, bv, mag, 0, 0, 0, 0)
        else:
            value = (x0 & 0xFFFFF) | (x1 & 0xFFFFF) << 20 | (bv & 0x7F) << 68 | (mag & 0x1F) << 75
            rec = value.to_bytes(10, 'little')
        by_zone[z].append(rec)
    out = struct.pack('<IIIIIiII', MAGIC, rtype, 0, 8 if rtype == 0 else 4, level, mag_min, mag_range, mag_steps)
    out += b''.join(struct.pack('<I', len(z)) for z in by_zone)
    out += b''.join(b''.join(z) for z in by_zone)
    with open(path, 'wb') as f:
        f.write(out)
