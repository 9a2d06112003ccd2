#!/usr/bin/python3
# tileseeds.py -- writes the seed corpora of the tile fuzz targets from real compressed tiles:
# small images compressed by fpack (and by astropy, for what only it writes), their tiles taken
# out with the parameter bytes each target reads first, and whole compressed HDUs for
# fuzz_tilefile.
#
#   /usr/bin/python3 fuzz/tileseeds.py      (needs fpack from libcfitsio-bin and python3-astropy)
#
# Regression inputs found by fuzzing live beside the seeds as regress-* and are kept as they are.
import os, subprocess, tempfile
import numpy as np
from astropy.io import fits

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
tmp = tempfile.mkdtemp()
rng = np.random.default_rng(11)

def image(name, data):
    path = os.path.join(tmp, name + '.fits')
    fits.PrimaryHDU(data).writeto(path, overwrite=True)
    return path

def fpack(src, opts, name):
    out = os.path.join(tmp, name + '.fz')
    subprocess.run(['fpack'] + opts + ['-O', out, src], check=True)
    return out

def tiles(path, column='COMPRESSED_DATA'):
    with fits.open(path, disable_image_compression=True) as f:
        return [bytes(np.asarray(r).byteswap().tobytes() if np.asarray(r).dtype.itemsize > 1
                      else np.asarray(r).tobytes()) for r in f[1].data[column]]

def seed(target, name, head, tile):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(bytes(head) + tile)

i16 = image('i16', (rng.normal(1000, 30, (16, 40))).astype(np.int16))
i32 = image('i32', (rng.normal(0, 1e6, (16, 40))).astype(np.int32))
u8 = image('u8', rng.integers(0, 255, (16, 40)).astype(np.uint8))
pos = image('pos', (rng.integers(0, 4, (16, 40)) * (rng.random((16, 40)) < 0.3)).astype(np.int16))
f32 = rng.normal(5, 2, (16, 40)).astype(np.float32)
f32[2, 3] = np.nan
f32[8:, :] = 1.5  # tiles that cannot be quantized
f32 = image('f32', f32)

# Rice: first byte = bytepix index | block size index << 2 | type index << 5; then nx - 1, ny - 1.
seed('rice', 'i16', [1 | 1 << 2 | 1 << 5, 39, 0], tiles(fpack(i16, [], 'ri16'))[0])
seed('rice', 'i32', [2 | 1 << 2 | 2 << 5, 39, 0], tiles(fpack(i32, [], 'ri32'))[0])
seed('rice', 'u8', [0 | 1 << 2 | 0 << 5, 39, 0], tiles(fpack(u8, [], 'ru8'))[0])
seed('rice', 'float', [2 | 1 << 2 | 3 << 5, 39, 0], tiles(fpack(f32, ['-qt', '4'], 'rf32'))[0])
hdu = fits.CompImageHDU(fits.getdata(i16), compression_type='RICE_1')
hdu._header['ZVAL1'] = 16
p = os.path.join(tmp, 'r16.fits')
hdu.writeto(p)
seed('rice', 'block16', [1 | 0 << 2 | 1 << 5, 39, 0], tiles(p)[0])

# PLIO: first byte = type index; then nx - 1, ny - 1.
seed('plio', 'mask', [1, 39, 0], tiles(fpack(pos, ['-p'], 'pl'))[0])
seed('plio', 'ramp', [2, 39, 0], tiles(fpack(i16, ['-p'], 'pl2'))[0])

# H-compress: first byte = type index | smoothing << 2; the shape is read from the stream.
seed('hcompress', 'lossless', [1], tiles(fpack(i16, ['-h', '-t', '40,16'], 'h0'))[0])
seed('hcompress', 'scaled', [1], tiles(fpack(i16, ['-h', '-s', '3', '-t', '20,16'], 'h3'))[0])
seed('hcompress', 'wide', [2], tiles(fpack(i32, ['-h', '-t', '40,16'], 'h32'))[0])
seed('hcompress', 'smooth', [1 | 1 << 2], tiles(fpack(i16, ['-h', '-s', '4', '-t', '40,16'], 'hs'))[0])
seed('hcompress', 'float', [3], tiles(fpack(f32, ['-h', '-qt', '4', '-t', '40,8'], 'hf'))[0])

# gzip: first byte = form (GZIP_1, GZIP_2, NOCOMPRESS, fallback column) | type index << 2
# | quantized << 5; then nx - 1, ny - 1.
seed('gzip', 'g1', [0 | 1 << 2, 39, 0], tiles(fpack(i16, ['-g1'], 'g1'))[0])
seed('gzip', 'g2', [1 | 2 << 2, 39, 0], tiles(fpack(i32, ['-g2'], 'g2'))[0])
seed('gzip', 'g2float', [1 | 3 << 2, 39, 0], tiles(fpack(f32, ['-g2', '-q', '0'], 'g2f'))[0])
seed('gzip', 'raw', [2 | 1 << 2, 39, 0], tiles(fpack(i16, ['-d'], 'd'), 'UNCOMPRESSED_DATA')[0])
fc = fpack(f32, ['-qt', '4', '-t', '40,8'], 'fc')
seed('gzip', 'fallback', [3 | 3 << 2, 39, 7], tiles(fc, 'GZIP_COMPRESSED_DATA')[1])

# Whole compressed HDUs (the empty primary left out).
for name, src, opts in [('rice', i16, ['-t', '16,8']), ('hcompress', i16, ['-h', '-s', '2']),
                        ('plio', pos, ['-p']), ('gzip2', i32, ['-g2']), ('nocompress', i16, ['-d']),
                        ('quantized', f32, ['-qzt', '4', '-t', '40,8'])]:
    with open(fpack(src, opts, 'file-' + name), 'rb') as f:
        seed('tilefile', name, [], f.read()[2880:])
