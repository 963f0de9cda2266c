"""The real head CT of Debian's invesalius-examples (Cranium.inv3: int16, 108 x 256 x 256
voxels of 0.957 x 0.957 x 1.5 mm) as an int16 NIfTI, as scanned or resampled linearly to
512 x 512 x 432, the size of a modern head CT.

    cranium.py OUT.nii [--as-scanned] [INV3]
"""

import plistlib
import sys
import tarfile

import nibabel
import numpy

DEFAULT = "/usr/share/doc/invesalius-examples/examples/Cranium.inv3"


def load(path):
    with tarfile.open(path) as tar:
        members = {m.name.rsplit("/", 1)[-1]: m for m in tar.getmembers()}
        info = plistlib.loads(tar.extractfile(members["main.plist"]).read())
        matrix = info["matrix"]
        raw = tar.extractfile(members[matrix["filename"]]).read()
    shape = tuple(matrix["shape"])  # slices, rows, columns
    data = numpy.frombuffer(raw, dtype=numpy.dtype(matrix["dtype"]).newbyteorder("<"))
    return data.reshape(shape), [float(s) for s in info["spacing"]]  # spacing: x, y, z


def resample(axis_data, size, axis):
    """Linear interpolation along one axis to `size` samples spanning the same extent."""
    n = axis_data.shape[axis]
    where = numpy.linspace(0, n - 1, size)
    low = numpy.minimum(numpy.floor(where).astype(int), n - 2)
    t = (where - low).astype(numpy.float32)
    shape = [1] * axis_data.ndim
    shape[axis] = size
    t = t.reshape(shape)
    a = numpy.take(axis_data, low, axis=axis).astype(numpy.float32)
    b = numpy.take(axis_data, low + 1, axis=axis).astype(numpy.float32)
    return a * (1 - t) + b * t


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    as_scanned = "--as-scanned" in sys.argv
    volume, spacing = load(args[1] if len(args) > 1 else DEFAULT)
    zyx = volume
    if not as_scanned:
        target = (432, 512, 512)
        out = zyx
        for axis in range(3):
            old = out.shape[axis]
            out = resample(out, target[axis], axis)
            spacing[2 - axis] *= (old - 1) / (target[axis] - 1)
        zyx = numpy.rint(out).astype(numpy.int16)
    xyz = numpy.ascontiguousarray(zyx.transpose(2, 1, 0))
    image = nibabel.Nifti1Image(xyz, numpy.diag(spacing + [1.0]))
    image.header.set_data_dtype(numpy.int16)
    image.header.set_xyzt_units("mm")
    nibabel.save(image, args[0])
    print(f"{args[0]}: {xyz.shape[0]} x {xyz.shape[1]} x {xyz.shape[2]} voxels of "
          + " x ".join(f"{s:.4f}" for s in spacing) + " mm")


if __name__ == "__main__":
    main()
