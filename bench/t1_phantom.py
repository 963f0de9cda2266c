"""A sagittal T1-like head as int16 NIfTI, for the closedness runs of bench/closed_targets.sh:
skin and fat, a dark skull, a cortex of thin folded gyri, two ears (folded plates 3 mm thick
standing 10 mm out), a nose, and a neck that runs out of the field of view, with Rician-like
noise. Whole-number values, as scanners store them, so that some voxels lie exactly at the
iso-value.

    t1_phantom.py OUT.nii [SEED [NXxNYxNZ [MM]]]   default: 1, 160x256x240, 1 mm
"""

import sys

import nibabel
import numpy as np
from scipy.ndimage import zoom


def main():
    out = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    nx, ny, nz = (int(v) for v in (sys.argv[3] if len(sys.argv) > 3 else "160x256x240").split("x"))
    scale = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    spacing = (1.0 * scale, 0.9375 * scale, 0.9375 * scale)
    rng = np.random.default_rng(seed)
    x = (np.arange(nx) - nx / 2) * spacing[0]
    y = (np.arange(ny) - ny / 2) * spacing[1]
    z = (np.arange(nz) - nz * 0.42) * spacing[2]
    X, Y, Z = np.meshgrid(x, y, z, indexing="ij")
    # Smooth noise that folds the surfaces.
    coarse = rng.normal(size=(nx // 6 + 3, ny // 6 + 3, nz // 6 + 3))
    fold = 0.03 * zoom(coarse, 6, order=3)[:nx, :ny, :nz]
    r = np.sqrt((X / 72) ** 2 + (Y / 92) ** 2 + (Z / 105) ** 2)
    image = np.zeros((nx, ny, nz), np.float32)
    image[r < 1.0 + 0.3 * fold] = 350
    image[(r > 0.90 + 0.2 * fold) & (r < 0.95 + 0.2 * fold)] = 60
    brain = r < 0.90 + 0.2 * fold
    gyri = np.sin(X / 4 + 40 * fold) * np.sin(Y / 5) * np.sin(Z / 4.5) + 10 * fold
    image[brain] = np.where(gyri[brain] > 0.15, 230, 150)
    image[brain & (np.abs(gyri) < 0.05)] = 40
    neck = (np.sqrt((X / 45) ** 2 + ((Y - 10) / 50) ** 2) < 1) & (Z < -60)
    image[neck & (image == 0)] = 300
    for side in (-1, 1):
        ear = (np.abs(X - side * 82 - 3 * np.sin(Z / 6)) < 1.5) & (
            ((Y - 5) / 14) ** 2 + ((Z - 5) / 28) ** 2 < 1)
        ear |= (np.abs(X - side * 72) < 12) & (np.abs(Y - 5) < 4) & (np.abs(Z - 5) < 6)
        image[ear & (image == 0)] = 320
    nose = (np.abs(X) < 6) & (Y < -85) & (Y > -110 + np.abs(Z + 10) * 0.5) & (Z > -40) & (Z < 10)
    image[nose & (image == 0)] = 330
    image = np.sqrt((image + rng.normal(0, 18, image.shape)) ** 2 +
                    rng.normal(0, 18, image.shape) ** 2)
    affine = np.diag([spacing[0], spacing[1], spacing[2], 1.0])
    nibabel.save(nibabel.Nifti1Image(np.round(image).astype(np.int16), affine), out)


if __name__ == "__main__":
    main()
