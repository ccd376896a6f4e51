#!/usr/bin/env python3
"""Files of very long tag lists, made from short files FFmpeg wrote.

  make_large_lists.py ogg IN.ogg OUT.ogg N   every stream of IN keeps its pages; the last
                                             stream's comment list gets N more comments
  make_large_lists.py mp4 IN.m4a OUT.m4a N   N free-form items added at the end of the
                                             iTunes list inside the movie box
"""
import struct
import sys


def crc(data, table=[]):
    if not table:
        for i in range(256):
            r = i << 24
            for _ in range(8):
                r = ((r << 1) ^ 0x04c11db7) if r & 0x80000000 else r << 1
            table.append(r & 0xffffffff)
    c = 0
    for b in data:
        c = ((c << 8) & 0xffffffff) ^ table[((c >> 24) ^ b) & 0xff]
    return c


def ogg(src, dst, n):
    d = open(src, 'rb').read()
    pages, at = [], 0
    while at < len(d):
        segs = d[at + 26]
        end = at + 27 + segs + sum(d[at + 27:at + 27 + segs])
        pages.append(d[at:end])
        at = end
    serials = [struct.unpack_from('<I', p, 14)[0] for p in pages if p[5] & 2]
    last = serials[-1]
    # The last stream's header packets: its pages after its first, up to the setup's end.
    mine = [i for i, p in enumerate(pages) if struct.unpack_from('<I', p, 14)[0] == last]
    lacing, blob, used = b'', b'', []
    first = pages[mine[0]]
    is_vorbis = first[27 + first[26]:27 + first[26] + 7] == b'\x01vorbis'
    wanted = 2 if is_vorbis else 1
    for i in mine[1:]:
        p = pages[i]
        segs = p[26]
        lacing += p[27:27 + segs]
        blob += p[27 + segs:]
        used.append(i)
        if len([x for x in lacing if x < 255]) >= wanted:
            break
    packets, pos, cur = [], 0, 0
    for x in lacing:
        cur += x
        if x < 255:
            packets.append(blob[pos:pos + cur])
            pos += cur
            cur = 0
    mark = b'\x03vorbis' if is_vorbis else b'OpusTags'
    body = packets[0][len(mark):]
    vendor_len = struct.unpack_from('<I', body, 0)[0]
    vendor = body[4:4 + vendor_len]
    count = struct.unpack_from('<I', body, 4 + vendor_len)[0]
    rest = body[8 + vendor_len:]
    old = []
    for _ in range(count):
        k = struct.unpack_from('<I', rest, 0)[0]
        old.append(rest[4:4 + k])
        rest = rest[4 + k:]
    comments = old + [b'KEY%d=value %d' % (i, i) for i in range(n)]
    comment = mark + struct.pack('<I', len(vendor)) + vendor + struct.pack('<I', len(comments))
    comment += b''.join(struct.pack('<I', len(c)) + c for c in comments) + rest
    new_packets = [comment] + packets[1:wanted]
    seq = struct.unpack_from('<I', pages[used[0]], 18)[0]
    made = []
    segs, data = [], b''
    for p in new_packets:
        q = len(p)
        while q >= 255:
            segs.append(255)
            q -= 255
        segs.append(q)
        data += p
    i, off = 0, 0
    while i < len(segs):
        chunk = segs[i:i + 255]
        size = sum(chunk)
        cont = 1 if i > 0 and segs[i - 1] == 255 else 0
        granule = 0 if chunk[-1] < 255 else 0xffffffffffffffff
        head = b'OggS\0' + bytes([cont]) + struct.pack('<QII', granule, last, seq + len(made)) + b'\0\0\0\0'
        page = bytearray(head + bytes([len(chunk)]) + bytes(chunk) + data[off:off + size])
        struct.pack_into('<I', page, 22, crc(page))
        made.append(bytes(page))
        i += 255
        off += size
    shift = len(made) - len(used)
    out = []
    for i, p in enumerate(pages):
        if i == used[0]:
            out += made
        elif i in used:
            continue
        elif i > used[-1] and struct.unpack_from('<I', p, 14)[0] == last and shift:
            p = bytearray(p)
            struct.pack_into('<I', p, 18, struct.unpack_from('<I', p, 18)[0] + shift)
            struct.pack_into('<I', p, 22, 0)
            struct.pack_into('<I', p, 22, crc(p))
            out.append(bytes(p))
        else:
            out.append(p)
    open(dst, 'wb').write(b''.join(out))


def add_to_ilst(src, dst, items):
    """`items` added at the end of the iTunes list; the boxes around it take the new sizes."""
    f = bytearray(open(src, 'rb').read())
    path, at, end = [], 0, len(f)
    for want in (b'moov', b'udta', b'meta', b'ilst'):
        p = at
        while True:
            size = struct.unpack_from('>I', f, p)[0]
            if f[p + 4:p + 8] == want:
                break
            p += size
        path.append(p)
        at, end = p + 8 + (4 if want == b'meta' else 0), p + size
    f[end:end] = items
    for p in path:
        struct.pack_into('>I', f, p, struct.unpack_from('>I', f, p)[0] + len(items))
    open(dst, 'wb').write(f)


def mp4(src, dst, n):
    def box(t, body):
        return struct.pack('>I', len(body) + 8) + t + body

    def free(name, value):
        return box(b'----', box(b'mean', b'\0' * 4 + b'com.apple.iTunes') + box(b'name', b'\0' * 4 + name)
                   + box(b'data', struct.pack('>II', 1, 0) + value))
    add_to_ilst(src, dst, b''.join(free(b'key%d' % i, b'value %d' % i) for i in range(n)))


if __name__ == '__main__':
    kind, src, dst, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    (ogg if kind == 'ogg' else mp4)(src, dst, n)
