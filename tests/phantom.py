"""Writes a phantom scan in one layout through a real writer, for headmesh's orientation tests.

    phantom.py LAYOUT FOLDER

The phantom is a ball of radius 30 mm with a bump toward the patient's anterior-left-superior,
so a mirror image or a wrong axis shows at once. Each layout stores it with its own mapping
from voxel indices to patient coordinates (LPS, millimetres); the writer samples the phantom
at every voxel's patient position. Prints the path to read, then the ball's centre and the
tips of its two bumps, in LPS.

DICOM is written with pydicom, NIfTI with nibabel; MetaImage and INRIA are plain text headers
and raw voxels, written here byte by byte in the layout each format defines.
"""

import gzip
import math
import os
import sys

import numpy as np

CENTRE = np.array([12.0, -20.0, 35.0])
RADIUS = 30.0
TOWARD = np.array([1.0, -1.0, 1.0]) / math.sqrt(3)  # left, anterior, superior
BUMP_CENTRE = CENTRE + 32.0 * TOWARD
BUMP_RADIUS = 10.0
TIP = BUMP_CENTRE + BUMP_RADIUS * TOWARD


# A second, smaller bump toward the right and back, so that no rotation about the first
# bump's axis goes unseen.
TOWARD2 = np.array([-1.0, 1.0, 0.0]) / math.sqrt(2)  # right, posterior
BUMP2_DISTANCE, BUMP2_RADIUS = 30.0, 7.0


def tip2():
    return CENTRE + (BUMP2_DISTANCE + BUMP2_RADIUS) * TOWARD2


def field(points):
    """Signed distance in millimetres, positive inside, times ten: CT-like values."""
    ball = RADIUS - np.linalg.norm(points - CENTRE, axis=-1)
    bump = BUMP_RADIUS - np.linalg.norm(points - BUMP_CENTRE, axis=-1)
    bump2 = BUMP2_RADIUS - np.linalg.norm(points - (CENTRE + BUMP2_DISTANCE * TOWARD2), axis=-1)
    return np.clip(10.0 * np.maximum(np.maximum(ball, bump), bump2), -1000, 1000)


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = math.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(a) * k + (1 - math.cos(a)) * k @ k


def grid(directions, spacing, shape):
    """Index axes (columns) and an origin that puts the phantom inside the grid."""
    axes = np.column_stack([np.asarray(d, float) * s for d, s in zip(directions, spacing)])
    middle = axes @ ((np.array(shape) - 1) / 2.0)
    return axes, CENTRE + 8.0 * TOWARD - middle


def sample(axes, origin, shape):
    """Values indexed [i, j, k]."""
    i, j, k = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
    idx = np.stack([i, j, k], axis=-1).astype(float)
    return field(idx @ axes.T + origin)


# (directions of i, j, k as LPS unit vectors, or a step for k), spacing, shape
SHAPE = (44, 40, 36)
SPACING = (2.0, 2.2, 2.5)
AXIAL = ([1, 0, 0], [0, 1, 0], [0, 0, 1])
CORONAL = ([1, 0, 0], [0, 0, -1], [0, 1, 0])
SAGITTAL = ([0, 1, 0], [0, 0, -1], [1, 0, 0])


def grey16(ds):
    """Pixels of one unsigned 16-bit grey sample each."""
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0


def dicom(folder, axes, origin, shape, series_number=3, description="Head 2.5 phantom",
          uid=None, tilt_tag=None, slices=None):
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    os.makedirs(folder, exist_ok=True)
    values = sample(axes, origin, shape)
    row = axes[:, 0] / np.linalg.norm(axes[:, 0])
    col = axes[:, 1] / np.linalg.norm(axes[:, 1])
    study = "1.2.826.0.1.3680043.8.498.1"
    series = uid or generate_uid()
    for k in slices if slices is not None else range(shape[2]):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "CT"
        ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
        ds.StudyInstanceUID = study
        ds.SeriesInstanceUID = series
        ds.FrameOfReferenceUID = study + ".2"
        ds.SeriesNumber = series_number
        ds.SeriesDescription = description
        ds.InstanceNumber = k + 1
        ds.PatientName = "Phantom"
        ds.PatientID = "0"
        position = origin + axes[:, 2] * k
        ds.ImagePositionPatient = [f"{v:.6f}" for v in position]
        ds.ImageOrientationPatient = [f"{v:.8f}" for v in list(row) + list(col)]
        # Between rows (along a column), then between columns (along a row).
        ds.PixelSpacing = [f"{np.linalg.norm(axes[:, 1]):.6f}",
                           f"{np.linalg.norm(axes[:, 0]):.6f}"]
        ds.SliceThickness = f"{np.linalg.norm(axes[:, 2]):.6f}"
        if tilt_tag is not None:
            ds.GantryDetectorTilt = f"{tilt_tag:.3f}"
        ds.Rows, ds.Columns = shape[1], shape[0]
        grey16(ds)
        ds.RescaleIntercept = "-1024"
        ds.RescaleSlope = "1"
        pixels = np.round(values[:, :, k].T + 1024).astype(np.uint16)  # [row j, column i]
        ds.PixelData = pixels.tobytes()
        # Named against the order of the positions, as exports often are.
        name = os.path.join(folder, f"IM{series_number:02d}{1000 - k:05d}.dcm")
        pydicom.dcmwrite(name, ds, write_like_original=False)
    return folder


def localizer(folder):
    """One sagittal scout image of another series, as a study holds."""
    axes, origin = grid(SAGITTAL, (2.0, 2.0, 2.0), (60, 60, 1))
    dicom(folder, axes, origin, (60, 60, 1), series_number=1, description="Topogram")
    import pydicom
    for name in os.listdir(folder):
        if name.startswith("IM01"):
            path = os.path.join(folder, name)
            ds = pydicom.dcmread(path)
            ds.ImageType = ["ORIGINAL", "PRIMARY", "LOCALIZER"]
            ds.save_as(path)


def nifti(path, axes, origin, shape, sform=True, qform=True, wrong_qform=False):
    import nibabel as nib

    lps = np.eye(4)
    lps[:3, :3], lps[:3, 3] = axes, origin
    ras = np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps
    values = sample(axes, origin, shape).astype(np.int16)
    image = nib.Nifti1Image(values, None)
    header = image.header
    header.set_zooms([float(np.linalg.norm(axes[:, a])) for a in range(3)])
    if sform:
        image.set_sform(ras, code=1)
    else:
        image.set_sform(None, code=0)
    if qform:
        q = ras.copy()
        if wrong_qform:
            q[:3, 3] += 200.0
        image.set_qform(q, code=1)
    else:
        image.set_qform(None, code=0)
    nib.save(image, path)
    return path


def nifti_4d(folder, axes, origin, shape):
    """A 4-D NIfTI of three volumes, the phantom and two shifted copies (p4.nii.gz), and each
    volume alone as a 3-D image (v1.nii.gz, v2.nii.gz, v3.nii.gz) in the same frame."""
    import nibabel as nib

    lps = np.eye(4)
    lps[:3, :3], lps[:3, 3] = axes, origin
    ras = np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps
    first = sample(axes, origin, shape).astype(np.int16)
    volumes = [first, np.roll(first, 4, axis=0), np.roll(first, -5, axis=1)]

    def save(values, name):
        image = nib.Nifti1Image(values, ras)
        image.set_qform(ras, code=1)
        image.set_sform(ras, code=1)
        nib.save(image, os.path.join(folder, name))

    save(np.stack(volumes, axis=3), "p4.nii.gz")
    for k, values in enumerate(volumes):
        save(values, f"v{k + 1}.nii.gz")
    return os.path.join(folder, "p4.nii.gz")


def metaimage(folder, axes, origin, shape):
    values = sample(axes, origin, shape).astype("<i2")
    spacing = [float(np.linalg.norm(axes[:, a])) for a in range(3)]
    directions = [axes[:, a] / spacing[a] for a in range(3)]
    matrix = " ".join(f"{v:.9g}" for d in directions for v in d)
    path = os.path.join(folder, "phantom.mhd")
    with open(os.path.join(folder, "phantom.raw"), "wb") as f:
        f.write(values.transpose(2, 1, 0).tobytes())
    with open(path, "w") as f:
        f.write("ObjectType = Image\nNDims = 3\nBinaryData = True\n"
                "BinaryDataByteOrderMSB = False\nCompressedData = False\n"
                f"TransformMatrix = {matrix}\n"
                f"Offset = {' '.join(f'{v:.9g}' for v in origin)}\n"
                "CenterOfRotation = 0 0 0\nAnatomicalOrientation = RAI\n"
                f"ElementSpacing = {' '.join(f'{v:.9g}' for v in spacing)}\n"
                f"DimSize = {shape[0]} {shape[1]} {shape[2]}\n"
                "ElementType = MET_SHORT\nElementDataFile = phantom.raw\n")
    return path


def inria(folder, spacing, shape):
    axes = np.diag(spacing)
    origin = np.zeros(3)
    # INRIA has no origin: the phantom is moved into the grid instead.
    global CENTRE, BUMP_CENTRE, TIP
    middle = axes @ ((np.array(shape) - 1) / 2.0)
    CENTRE = middle - 8.0 * TOWARD
    BUMP_CENTRE = CENTRE + 32.0 * TOWARD
    TIP = BUMP_CENTRE + BUMP_RADIUS * TOWARD
    values = sample(axes, origin, shape).astype(">f4")
    header = (f"#INRIMAGE-4#{{\nXDIM={shape[0]}\nYDIM={shape[1]}\nZDIM={shape[2]}\nVDIM=1\n"
              f"VX={spacing[0]}\nVY={spacing[1]}\nVZ={spacing[2]}\n"
              "TYPE=float\nPIXSIZE=32 bits\nCPU=sun\n")
    header = header + "\n" * (256 - 4 - len(header)) + "##}\n"
    path = os.path.join(folder, "phantom.inr")
    with open(path, "wb") as f:
        f.write(header.encode() + values.transpose(2, 1, 0).tobytes())
    return path


def tilted(folder, tag):
    """Image planes tilted 15 degrees about x; the table moves along z, so each slice's
    position steps straight along z, not along the planes' normal."""
    tilt = rotation([1, 0, 0], 15)
    axes = np.column_stack([tilt @ [SPACING[0], 0, 0], tilt @ [0, SPACING[1], 0],
                            [0, 0, SPACING[2]]])
    middle = axes @ ((np.array(SHAPE) - 1) / 2.0)
    return dicom(folder, axes, CENTRE + 8.0 * TOWARD - middle, SHAPE,
                 tilt_tag=15.0 if tag else None)


def main():
    layout, folder = sys.argv[1], sys.argv[2]
    oblique = [rotation([1, 2, 0.5], 25) @ d for d in np.eye(3)]
    flipped_rows = ([1, 0, 0], [0, -1, 0], [0, 0, 1])
    layouts = {
        "dicom-axial": lambda: dicom(folder, *grid(AXIAL, SPACING, SHAPE), SHAPE),
        "dicom-coronal": lambda: dicom(folder, *grid(CORONAL, SPACING, SHAPE), SHAPE),
        "dicom-sagittal": lambda: dicom(folder, *grid(SAGITTAL, SPACING, SHAPE), SHAPE),
        "dicom-oblique": lambda: dicom(folder, *grid(oblique, SPACING, SHAPE), SHAPE),
        "dicom-tilted-tag": lambda: tilted(folder, True),
        "dicom-tilted-no-tag": lambda: tilted(folder, False),
        "nifti-sform": lambda: nifti(os.path.join(folder, "p.nii"),
                                     *grid(oblique, SPACING, SHAPE), SHAPE, qform=False),
        "nifti-qform": lambda: nifti(os.path.join(folder, "p.nii.gz"),
                                     *grid(oblique, SPACING, SHAPE), SHAPE, sform=False),
        "nifti-both": lambda: nifti(os.path.join(folder, "p.nii"),
                                    *grid(CORONAL, SPACING, SHAPE), SHAPE, wrong_qform=True),
        "nifti-flipped-rows": lambda: nifti(os.path.join(folder, "p.nii"),
                                            *grid(flipped_rows, SPACING, SHAPE), SHAPE),
        "metaimage-flipped": lambda: metaimage(folder, *grid(flipped_rows, SPACING, SHAPE),
                                               SHAPE),
        "metaimage-oblique": lambda: metaimage(folder, *grid(oblique, SPACING, SHAPE), SHAPE),
        "inria": lambda: inria(folder, SPACING, SHAPE),
        "nifti-4d": lambda: nifti_4d(folder, *grid(AXIAL, SPACING, SHAPE), SHAPE),
    }
    if layout == "nifti-neither":
        # Without sform or qform only pixdim counts: RAS = diag(pixdim), so LPS flips x and y.
        axes = np.diag([-SPACING[0], -SPACING[1], SPACING[2]])
        global CENTRE, BUMP_CENTRE, TIP
        CENTRE = axes @ ((np.array(SHAPE) - 1) / 2.0) - 8.0 * TOWARD
        BUMP_CENTRE = CENTRE + 32.0 * TOWARD
        TIP = BUMP_CENTRE + BUMP_RADIUS * TOWARD
        path = nifti(os.path.join(folder, "p.nii"), axes, np.zeros(3), SHAPE, sform=False,
                     qform=False)
    elif layout == "study":
        # A study as exported: the axial series, a thicker second reconstruction of it, a
        # localizer, a stray text file and a DICOMDIR-like file that is not an image.
        dicom(os.path.join(folder, "S3"), *grid(AXIAL, SPACING, SHAPE), SHAPE)
        shape = (44, 40, 18)
        dicom(os.path.join(folder, "S4"), *grid(AXIAL, (2.0, 2.2, 5.0), shape), shape,
              series_number=4, description="Head 5.0 phantom")
        localizer(os.path.join(folder, "S1"))
        with open(os.path.join(folder, "README.txt"), "w") as f:
            f.write("Exported study\n")
        path = folder
    elif layout.startswith("dicom-bad-"):
        # An axial series with one fault.
        import pydicom
        path = dicom(folder, *grid(AXIAL, SPACING, SHAPE), SHAPE)
        names = sorted(os.listdir(folder))
        middle = os.path.join(folder, names[len(names) // 2])
        if layout == "dicom-bad-gap":
            os.remove(middle)
        elif layout == "dicom-bad-spacing":
            ds = pydicom.dcmread(middle)
            ds.PixelSpacing = ["1.5", "1.5"]
            ds.save_as(middle)
        elif layout == "dicom-bad-duplicate":
            ds = pydicom.dcmread(middle)
            ds.SOPInstanceUID = pydicom.uid.generate_uid()
            ds.save_as(os.path.join(folder, "copy.dcm"))
        elif layout == "dicom-bad-uneven":
            ds = pydicom.dcmread(middle)
            position = [float(v) for v in ds.ImagePositionPatient]
            position[2] += 0.8
            ds.ImagePositionPatient = [f"{v:.6f}" for v in position]
            ds.save_as(middle)
    elif layout.startswith("dicom-compressed-"):
        import subprocess
        path = dicom(folder, *grid(AXIAL, SPACING, SHAPE), SHAPE)
        flag = {"rle": "--rle", "jpegls": "--jpegls", "j2k": "--j2k", "jpeg": "--jpeg"}
        for name in os.listdir(folder):
            file = os.path.join(folder, name)
            subprocess.run(["gdcmconv", flag[layout.split("-")[-1]], file, file], check=True)
    elif layout == "nifti-two-members":
        plain = nifti(os.path.join(folder, "plain.nii"), *grid(AXIAL, SPACING, SHAPE), SHAPE)
        data = open(plain, "rb").read()
        os.remove(plain)
        path = os.path.join(folder, "p.nii.gz")
        with open(path, "wb") as f:
            half = len(data) // 2
            f.write(gzip.compress(data[:half]) + gzip.compress(data[half:]))
    else:
        path = layouts[layout]()
    print(path)
    print(" ".join(f"{v:.6f}" for v in CENTRE))
    print(" ".join(f"{v:.6f}" for v in TIP))
    print(" ".join(f"{v:.6f}" for v in tip2()))


if __name__ == "__main__":
    main()
