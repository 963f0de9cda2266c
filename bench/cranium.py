"""The real head CT of Debian's invesalius-examples (Cranium.inv3: int16, 108 x 256 x 256
voxels of 0.957 x 0.957 x 1.5 mm) as an int16 NIfTI, as scanned or resampled linearly to
512 x 512 x 432, the size of a modern head CT; with --dicom, as a folder of one DICOM CT
file a slice instead (signed 16-bit, explicit little endian), the same voxels in the same
place.

    cranium.py OUT.nii [--as-scanned] [INV3]
    cranium.py --dicom FOLDER [--as-scanned] [INV3]
"""

import plistlib
import sys
import tarfile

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


def write_dicom(folder, xyz, spacing):
    """One CT file a slice. The NIfTI's frame is RAS with voxel (0, 0, 0) at the origin, so
    in DICOM's LPS the rows run toward -x and the columns toward -y."""
    import os
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    os.makedirs(folder, exist_ok=True)
    study, series, frame = generate_uid(), generate_uid(), generate_uid()
    for k in range(xyz.shape[2]):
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
        ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
        ds.FrameOfReferenceUID = frame
        ds.SeriesNumber, ds.InstanceNumber = 2, k + 1
        ds.ImagePositionPatient = ["0", "0", f"{k * spacing[2]:.6f}"]
        ds.ImageOrientationPatient = ["-1", "0", "0", "0", "-1", "0"]
        ds.PixelSpacing = [f"{spacing[1]:.6f}", f"{spacing[0]:.6f}"]
        ds.SliceThickness = f"{spacing[2]:.6f}"
        ds.Rows, ds.Columns = xyz.shape[1], xyz.shape[0]
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleIntercept, ds.RescaleSlope = "0", "1"
        ds.PixelData = numpy.ascontiguousarray(xyz[:, :, k].T).astype("<i2").tobytes()
        pydicom.dcmwrite(os.path.join(folder, f"CT{k + 1:04d}.dcm"), ds,
                         write_like_original=False)
    print(f"{folder}: {xyz.shape[2]} DICOM files of {xyz.shape[0]} x {xyz.shape[1]} voxels")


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
    if "--dicom" in sys.argv:
        write_dicom(args[0], xyz, spacing)
        return
    import nibabel  # only for a NIfTI: the DICOM folder needs pydicom alone

    image = nibabel.Nifti1Image(xyz, numpy.diag(spacing + [1.0]))
    image.header.set_data_dtype(numpy.int16)
    image.header.set_xyzt_units("mm")
    nibabel.save(image, args[0])
    print(f"{args[0]}: {xyz.shape[0]} x {xyz.shape[1]} x {xyz.shape[2]} voxels of "
          + " x ".join(f"{s:.4f}" for s in spacing) + " mm")


if __name__ == "__main__":
    main()
