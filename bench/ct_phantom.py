"""Writes a full-size CT-like head phantom as a NIfTI-1 file of 16-bit Hounsfield units.

    ct_phantom.py OUT.nii [NX NY NZ]

512 x 512 x 432 voxels of 0.5 x 0.5 x 0.6 mm by default, as a head CT is: soft tissue in an
ellipsoid, a skull between two ellipsoids whose bone is perforated by a fine pattern (so that
its surface, like real bone's, has millions of triangles), air outside. Deterministic.
"""

import sys

import nibabel as nib
import numpy as np


def main():
    path = sys.argv[1]
    nx, ny, nz = (int(v) for v in sys.argv[2:5]) if len(sys.argv) > 4 else (512, 512, 432)
    spacing = (0.5, 0.5, 0.6)
    x = (np.arange(nx) - nx / 2) * spacing[0]
    y = (np.arange(ny) - ny / 2) * spacing[1]
    data = np.empty((nx, ny, nz), dtype=np.int16)
    X, Y = np.meshgrid(x, y, indexing="ij")
    for k in range(nz):
        z = (k - nz * 0.45) * spacing[2]
        outer = (X / 95.0) ** 2 + (Y / 115.0) ** 2 + (z / 105.0) ** 2
        inner = (X / 88.0) ** 2 + (Y / 108.0) ** 2 + (z / 98.0) ** 2
        head = (X / 102.0) ** 2 + (Y / 122.0) ** 2 + (z / 112.0) ** 2
        slab = np.full(X.shape, -1000.0)
        slab[head < 1] = 40.0
        bone = (outer < 1) & (inner >= 1)
        # Trabecular texture: bone where a smooth periodic field is high.
        texture = np.sin(X * 1.7 + z * 0.4) * np.sin(Y * 1.3 - z * 0.9) * np.sin(z * 1.1 + X * 0.5)
        slab[bone] = 700.0 + 900.0 * texture[bone]
        data[:, :, k] = slab.astype(np.int16)
    affine = np.diag([-spacing[0], -spacing[1], spacing[2], 1.0])
    image = nib.Nifti1Image(data, affine)
    image.set_qform(affine, code=1)
    image.set_sform(affine, code=1)
    nib.save(image, path)


if __name__ == "__main__":
    main()
