"""Writes DICOM deliveries as clinics hand them out, for headmesh's delivery tests.

    deliveries.py LAYOUT FOLDER
    deliveries.py --each FOLDER LAYOUT...   each into FOLDER/LAYOUT; prints "LAYOUT PATH" lines
    deliveries.py --forms FOLDER LAYOUT...  each hostile series as a folder, a DICOMDIR and a
                                            ZIP; prints "LAYOUT@FORM PATH" lines

The phantom is phantom.py's ball with two bumps, sampled at each pixel's own patient
position, so a slice placed anywhere but where its header puts it shows as a surface off the
true one. Prints the path to read, then one line per sphere of the phantom: "cx cy cz r" in LPS.

Layouts:
  slabs          a CT with a 15 degree gantry tilt and two slabs: 4 mm steps, a 1.14 mm step,
                 then 7 mm steps (as routine head CTs are acquired)
  missing        an even stack with one slice taken out
  enhanced       the slabs as one Enhanced CT file, frames stored out of order
  enhanced-nopos an Enhanced CT without Plane Position: to be refused
  enhanced-count an Enhanced CT whose Number of Frames disagrees with its functional groups
  multiecho      one MR series with two echoes at the same positions
  mr-phase       an MR series whose values reach -4000, as a phase map's do
  exam           an MR exam: a T1 beside classic fMRI and diffusion series with more images
  enhanced-kinds Enhanced MR files whose frames at each position differ only in kind
                 (magnitude and phase, label and control, echo)
  rescales       an even stack whose slices change their rescale half way through the head,
                 and again to one with values past 32767
  six            a clean six-slice CT series, for the hostile tests to damage
  cd             a CD: DICOMDIR, nested folders, files without extensions, two studies, a
                 localizer, an "Exam Summary" in colour, two reconstructions with as many
                 slices (a tie), and a Series Number used in both studies
  cd-zip         the same CD as a ZIP (cd.zip in FOLDER)

Hostile layouts, each of which headmesh must refuse in one line: zip-bomb (an entry that
inflates to 100 MB from a few hundred kB), zip-lying (an entry that inflates beyond the size
it states), zip-entries and zip-sizes (a directory that claims more entries or bytes than the
file holds), zip-truncated, zip-crc, zip-dotdot, zip-absolute, zip-symlink, pixels-short,
frames-short, pixels-jpeg-damaged (a slice in JPEG lossless whose stream lost its first
marker), positions-duplicate (two slices at one position), and geometry-nan,
geometry-zero-spacing, geometry-absurd, geometry-orientation; nested (four slices whose
sequences nest 200 000 deep); mutated-SEED (a six-slice series with a few random bytes
changed).
  two-patients   two patients' series in one folder, named, numbered and dated as in PATIENTS
  named-after    one patient's series in four folders named after the patient (NAMED)
  many-crashers  eighty slices of one series, and in bad/ the four files of nested
"""

import concurrent.futures
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phantom  # noqa: E402

import pydicom  # noqa: E402
from pydicom.dataset import Dataset, FileMetaDataset  # noqa: E402
from pydicom.encaps import defragment_data, encapsulate  # noqa: E402
from pydicom.fileset import FileSet  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian, generate_uid  # noqa: E402

STUDY = "1.2.826.0.1.3680043.8.498.7"
# Who the two-patients delivery holds: name, ID and birth date, each to be found nowhere.
PATIENTS = (("Doe^Jane", "PID-4711-JD", "19450612"), ("Roe^Richard", "PID-0815-RR", "19730228"))
SHAPE = (44, 40)  # columns, rows
SPACING = (2.0, 2.2)  # along a row, along a column


def tilted_planes(degrees):
    t = math.radians(degrees)
    row = np.array([1.0, 0.0, 0.0])
    col = np.array([0.0, math.cos(t), -math.sin(t)])
    return row, col


def slab_positions():
    """The z of each slice: 4 mm steps, a 1.14 mm step, then 7 mm steps."""
    # Far enough up and down that the tilted planes hold the whole phantom: no caps.
    z = [-36.0 + 4.0 * k for k in range(12)]
    z.append(z[-1] + 1.14)
    z += [z[-1] + 7.0 * k for k in range(1, 14)]
    return z


def plane_values(position, row, col):
    i, j = np.meshgrid(np.arange(SHAPE[0]), np.arange(SHAPE[1]), indexing="xy")
    points = (position + i[..., None] * SPACING[0] * row + j[..., None] * SPACING[1] * col)
    return phantom.field(points)  # [row j, column i]


def corner_for(z, row, col):
    """The first pixel's position for a slice whose plane passes through height z, so that
    the phantom's centre falls in the middle of the image."""
    centre = phantom.CENTRE + 8.0 * phantom.TOWARD
    middle = (SHAPE[0] - 1) / 2.0 * SPACING[0] * row + (SHAPE[1] - 1) / 2.0 * SPACING[1] * col
    corner = centre - middle
    # Slices move along the table (z) only, as a tilted gantry's do.
    return np.array([corner[0], corner[1], z])


def base_dataset(sop_class, series, number, description, modality="CT", study=STUDY,
                 date="20240312"):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
    ds.StudyInstanceUID = study
    ds.StudyDate = date
    ds.StudyTime = "101500"
    ds.StudyID = "1"
    ds.SeriesInstanceUID = series
    ds.SeriesNumber = number
    ds.SeriesDescription = description
    ds.PatientName = "Phantom"
    ds.PatientID = "0"
    ds.FrameOfReferenceUID = study + ".1"
    phantom.grey16(ds)
    return ds


def write(ds, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pydicom.dcmwrite(path, ds, write_like_original=False)


def stack(folder, positions, row, col, number=3, description="Head", series=None,
          modality="CT", study=STUDY, date="20240312", echo=None, names="IM{k:04d}",
          instance_base=1, scale=1.0, rescale=lambda k: (1, -1024), more=None):
    series = series or generate_uid()
    for k, position in enumerate(positions):
        ds = base_dataset("1.2.840.10008.5.1.4.1.1.2" if modality == "CT" else
                          "1.2.840.10008.5.1.4.1.1.4", series, number, description,
                          modality, study, date)
        ds.InstanceNumber = instance_base + k
        ds.ImagePositionPatient = [f"{v:.6f}" for v in position]
        ds.ImageOrientationPatient = [f"{v:.8f}" for v in list(row) + list(col)]
        ds.PixelSpacing = [f"{SPACING[1]:.6f}", f"{SPACING[0]:.6f}"]
        if echo is not None:
            ds.EchoNumbers = echo
        ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
        slope, intercept = rescale(k)
        ds.RescaleIntercept = str(intercept)
        ds.RescaleSlope = str(slope)
        values = plane_values(position, row, col) * scale
        ds.PixelData = np.round((values - intercept) / slope).astype(np.uint16).tobytes()
        if more:
            more(ds, k)
        write(ds, os.path.join(folder, names.format(k=k, n=number)))
    return series


def slabs_positions(row, col):
    return [corner_for(z, row, col) for z in slab_positions()]


def enhanced(path, positions, row, col, with_positions=True, frames_claimed=None):
    ds = base_dataset("1.2.840.10008.5.1.4.1.1.2.1", generate_uid(), 5, "Enhanced head")
    ds.ImageType = ["ORIGINAL", "PRIMARY", "VOLUME", "NONE"]
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
    order = list(range(len(positions)))
    order = order[1::2] + order[0::2]  # stored out of order
    ds.NumberOfFrames = frames_claimed or len(order)
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [f"{SPACING[1]:.6f}", f"{SPACING[0]:.6f}"]
    measures.SliceThickness = "2"
    shared.PixelMeasuresSequence = [measures]
    orientation = Dataset()
    orientation.ImageOrientationPatient = [f"{v:.8f}" for v in list(row) + list(col)]
    shared.PlaneOrientationSequence = [orientation]
    transform = Dataset()
    transform.RescaleIntercept = "-1024"
    transform.RescaleSlope = "1"
    transform.RescaleType = "HU"
    shared.PixelValueTransformationSequence = [transform]
    ds.SharedFunctionalGroupsSequence = [shared]
    per_frame = []
    pixels = []
    for k in order:
        item = Dataset()
        if with_positions:
            plane = Dataset()
            plane.ImagePositionPatient = [f"{v:.6f}" for v in positions[k]]
            item.PlanePositionSequence = [plane]
        content = Dataset()
        content.StackID = "1"
        content.InStackPositionNumber = k + 1
        content.DimensionIndexValues = [1, k + 1]
        item.FrameContentSequence = [content]
        per_frame.append(item)
        pixels.append(np.round(plane_values(positions[k], row, col) + 1024).astype(np.uint16))
    ds.PerFrameFunctionalGroupsSequence = per_frame
    ds.PixelData = np.stack(pixels).tobytes()
    write(ds, path)
    return path


def summary(path, study, date):
    """A secondary capture in colour, without a position, as scanners add to a CD."""
    ds = base_dataset("1.2.840.10008.5.1.4.1.1.7", generate_uid(), 999, "Exam Summary",
                      "OT", study, date)
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "RGB"
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.Rows = ds.Columns = 16
    ds.PixelData = bytes(16 * 16 * 3)
    write(ds, path)


def cd(folder):
    """A CD as a scanner burns it. The head CT (study 1, series 2) is the one to read; it
    ties with a second reconstruction of the same acquisition (series 3, as many slices and
    the same step, coarser pixels), which the smaller pixel area decides."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    axial = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
    root = os.path.join(folder, "DICOM")
    stack(os.path.join(root, "ST000001", "SE000002"), axial, row, col, number=2,
          description="Head 3.0", names="IM{k:06d}")
    global SPACING
    fine = SPACING
    SPACING = (fine[0] * 1.5, fine[1] * 1.5)
    stack(os.path.join(root, "ST000001", "SE000003"), axial, row, col, number=3,
          description="Head 3.0 soft", names="IM{k:06d}")
    SPACING = fine
    # The localizer: one sagittal image of its own series.
    stack(os.path.join(root, "ST000001", "SE000001"), [axial[10]], np.array([0, 1.0, 0]),
          np.array([0, 0, -1.0]), number=1, description="Topogram", names="IM{k:06d}")
    for name in os.listdir(os.path.join(root, "ST000001", "SE000001")):
        p = os.path.join(root, "ST000001", "SE000001", name)
        ds = pydicom.dcmread(p)
        ds.ImageType = ["ORIGINAL", "PRIMARY", "LOCALIZER"]
        ds.save_as(p)
    summary(os.path.join(root, "ST000001", "SE000999", "IM000000"), STUDY, "20240312")
    # A second study, months earlier, whose series 2 is a short chest stack.
    other = "1.2.826.0.1.3680043.8.498.8"
    stack(os.path.join(root, "ST000002", "SE000002"), axial[:8], row, col, number=2,
          description="Chest", study=other, date="20231105", names="IM{k:06d}")
    # dcmtk's dcmmkdir writes the index as media creators do (+I: inventing what a phantom
    # lacks, such as a Study ID).
    subprocess.run(["dcmmkdir", "+r", "+I", "DICOM"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder


def zip_folder(folder, path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for top, _, files in sorted(os.walk(folder)):
            for name in sorted(files):
                full = os.path.join(top, name)
                z.write(full, os.path.relpath(full, folder))
    return path


def small_series(folder, count=6):
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    positions = [corner_for(z, row, col) for z in np.arange(20.0, 20.0 + 3.0 * count, 3.0)]
    stack(folder, positions, row, col)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def patch(path, at, fmt, value):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack(fmt, value))


def central_directory(data):
    """Offsets of the end record and of the first central directory header."""
    end = data.rfind(b"PK\x05\x06")
    return end, struct.unpack_from("<I", data, end + 16)[0]


def hostile_zip(layout, folder):
    files = small_series(os.path.join(folder, "series"))
    path = os.path.join(folder, "delivery.zip")
    bomb = layout in ("zip-bomb", "zip-lying")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i, f in enumerate(files):
            name = f"DICOM/IM{i:04d}"
            # ZipInfo keeps a name as given; ZipFile.write would make it relative.
            if i == 0 and layout in ("zip-dotdot", "zip-absolute"):
                info = zipfile.ZipInfo("../IM0000" if layout == "zip-dotdot" else "/tmp/IM0000")
                z.writestr(info, open(f, "rb").read())
                continue
            if i == 0 and layout == "zip-symlink":
                info = zipfile.ZipInfo("DICOM/link")
                info.external_attr = (0o120777 << 16)
                z.writestr(info, "/etc/passwd")
            z.write(f, name)
        if bomb:
            z.writestr("DICOM/ZEROS", bytes(100 << 20))
    data = open(path, "rb").read()
    end, first = central_directory(data)
    if layout == "zip-lying":
        # The bomb states 1000 bytes in both headers.
        local = data.rfind(b"PK\x03\x04", 0, first)
        patch(path, local + 22, "<I", 1000)
        central = data.rfind(b"PK\x01\x02", 0, end)
        patch(path, central + 24, "<I", 1000)
    elif layout == "zip-entries":
        count = struct.unpack_from("<H", data, end + 10)[0]
        patch(path, end + 8, "<H", count + 5)
        patch(path, end + 10, "<H", count + 5)
    elif layout == "zip-sizes":
        patch(path, first + 20, "<I", 0x7FFFFFF0)  # the first entry's compressed size
    elif layout == "zip-truncated":
        with open(path, "r+b") as f:
            f.truncate(len(data) // 2)
    elif layout == "zip-crc":
        local_crc = struct.unpack_from("<I", data, 14)[0]
        patch(path, 14, "<I", local_crc ^ 0x00FF0000)
        patch(path, first + 16, "<I", local_crc ^ 0x00FF0000)
    shutil.rmtree(os.path.join(folder, "series"))
    return path


def hostile_series(layout, folder):
    files = small_series(folder)
    middle = files[len(files) // 2]
    ds = pydicom.dcmread(middle)
    if layout == "pixels-short":
        ds.Rows, ds.Columns = 4000, 4000
    elif layout == "frames-short":
        ds.NumberOfFrames = 100000
    elif layout == "geometry-nan":
        ds.ImagePositionPatient = ["nan", "0", "0"]
    elif layout == "geometry-zero-spacing":
        ds.PixelSpacing = ["0", "0"]
    elif layout == "geometry-absurd":
        ds.ImagePositionPatient = ["1e12", "0", "0"]
    elif layout == "geometry-orientation":
        ds.ImageOrientationPatient = ["0", "0", "0", "0", "0", "0"]
    elif layout == "positions-duplicate":
        ds.ImagePositionPatient = pydicom.dcmread(files[len(files) // 2 - 1]).ImagePositionPatient
    if layout == "pixels-jpeg-damaged":
        damaged_jpeg(middle)
    else:
        ds.save_as(middle)
    return folder


def dicomdir_copy(folder, into):
    """The files of `folder` as pydicom's FileSet lays out a CD: its own names under
    PT*/ST*/SE*, and a DICOMDIR at the top. It indexes malformed files too, which dcmmkdir
    refuses."""
    files = sorted(os.path.join(top, name) for top, _, names in os.walk(folder) for name in names)
    fileset = FileSet()
    original = {}
    for f in files:
        # The records need the header only; the damage may lie past it, where pydicom would
        # not follow (sequences nested too deep for its recursion).
        ds = pydicom.dcmread(f, force=True, stop_before_pixels=True)
        original[ds.SOPInstanceUID] = f
        fileset.add(ds)
    fileset.write(into)
    # Each indexed file holds the original's bytes, damage and all.
    for instance in FileSet(os.path.join(into, "DICOMDIR")):
        shutil.copyfile(original[instance.ReferencedSOPInstanceUIDInFile], instance.path)
    return os.path.join(into, "DICOMDIR")


def three_forms(layout, folder):
    """The hostile series `layout` as a folder, a DICOMDIR and a ZIP: "LAYOUT@FORM PATH"
    lines, for the test that each form is refused alike."""
    path = write_layout(layout, os.path.join(folder, "folder"))
    series = path if os.path.isdir(path) else os.path.dirname(path)
    return {"folder": series,
            "dicomdir": dicomdir_copy(series, os.path.join(folder, "cd")),
            "zip": zip_folder(series, os.path.join(folder, "delivery.zip"))}


def damaged_jpeg(path):
    """The slice compressed as JPEG lossless by gdcmconv, its stream then damaged where a bad
    disc or transfer damages it: its first marker is lost, so no decoder can start."""
    subprocess.run(["gdcmconv", "--jpeg", path, path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ds = pydicom.dcmread(path)
    stream = bytearray(defragment_data(ds.PixelData))
    stream[0:2] = b"\0\0"
    ds.PixelData = encapsulate([bytes(stream)])
    ds.save_as(path)


def exam(folder):
    """An MR exam as a scanner exports it: a T1 of 26 slices beside a classic fMRI series of
    5 volumes of 8 slices and a classic diffusion series of 4 volumes of 8 (b = 0, then
    1000), each with more images than the T1. Their repeats differ only in Instance Number
    (the fMRI's volume by volume, the diffusion's slice by slice) and b-value: no Temporal
    Position Identifier, one Acquisition Number. FOLDER/T1, FOLDER/fMRI and FOLDER/DWI hold
    the series; beside them, FOLDER-alone/fMRI-1 and FOLDER-alone/DWI-1 hold each series's
    first volume alone."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    axial = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
    stack(os.path.join(folder, "T1"), axial, row, col, number=2, modality="MR",
          description="T1 3D")
    few = axial[6:14]

    def acquired(ds, _):
        ds.AcquisitionNumber = 1
    fmri, dwi = generate_uid(), generate_uid()
    alone = folder + "-alone"
    for v in range(5):
        for where in (folder, alone) if v == 0 else (folder,):
            sub = os.path.join(where, "fMRI" if where == folder else "fMRI-1")
            stack(sub, few, row, col, number=5, modality="MR", description="fMRI",
                  series=fmri, names=f"F{v}_{{k:04d}}", instance_base=1 + 8 * v,
                  scale=1.0 + 0.01 * v, more=acquired)
    for v in range(4):
        def diffusion(ds, k, v=v):
            acquired(ds, k)
            ds.InstanceNumber = 1 + 4 * k + v
            ds.add_new((0x0018, 0x9087), "FD", 0.0 if v == 0 else 1000.0)
        for where in (folder, alone) if v == 0 else (folder,):
            sub = os.path.join(where, "DWI" if where == folder else "DWI-1")
            stack(sub, few, row, col, number=7, modality="MR", description="DWI",
                  series=dwi, names=f"D{v}_{{k:04d}}", scale=1.0 if v == 0 else 0.5,
                  more=diffusion)
    return folder


def anatomy(folder):
    """An MR exam whose anatomy is not its largest series, each series marked only as its
    vendor marks it: a 3-D scout known by its description alone (the most positions), a 3-D
    T1 (inversion-prepared gradient echo), a 2-D T2, a field map known by its sequence name, a
    perfusion map and an ADC map known by their Image Type, and a secondary capture.
    FOLDER/maps holds the field map's magnitude and phase and the ADC map alone."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    every = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 2.0)]
    some = every[::2]
    few = every[8:20:2]

    def mr(acquisition, sequence, variant, name, tr, te, ti=None, image_type=None):
        def more(ds, _):
            ds.MRAcquisitionType = acquisition
            ds.ScanningSequence = sequence
            ds.SequenceVariant = variant
            ds.SequenceName = name
            ds.RepetitionTime = str(tr)
            ds.EchoTime = str(te)
            if ti is not None:
                ds.InversionTime = str(ti)
            if image_type:
                ds.ImageType = image_type
        return more

    def series(sub, positions, number, description, more, where=folder):
        stack(os.path.join(where, sub), positions, row, col, number=number, modality="MR",
              description=description, more=more)

    series("scout", every, 1, "AAHead_Scout", mr("3D", "GR", "SP", "*fl3d1_ns", 3.15, 1.37))
    series("t1", some, 2, "sag mprage", mr("3D", "GR", "SP\\MP", "*tfl3d1_16ns", 1800, 2.4, 900))
    series("t2", some, 3, "ax t2", mr("2D", "SE", "SK", "*tse2d1_15", 4000, 100))
    for where in (folder, os.path.join(folder, "maps")):
        series("fmap-mag", few, 4, "gre_field_mapping",
               mr("2D", "GR", "SP", "*fm2d2r", 600, 4.9,
                  image_type=["ORIGINAL", "PRIMARY", "M", "ND"]), where)
        series("fmap-phase", few, 5, "gre_field_mapping",
               mr("2D", "GR", "SP", "*fm2d2r", 600, 7.4,
                  image_type=["ORIGINAL", "PRIMARY", "P", "ND"]), where)
        series("adc", some, 6, "dwi", mr("2D", "GR\\EP", "SK", "ep_b0_1000", 3500, 68,
                                          image_type=["DERIVED", "PRIMARY", "DIFFUSION", "ADC"]),
               where)
    series("cbf", some, 7, "pcasl", mr("3D", "GR", "SK", "", 4500, 15,
                                       image_type=["ORIGINAL", "PRIMARY", "PERFUSION"]))

    def captured(ds, _):
        ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
        ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    series("capture", some, 8, "report", captured)
    return folder


def pepolar(folder):
    """GE reverse-polarity EPI series of two volumes of the same head, as GE stores them: the
    pulse sequence epi_pepolar (0019,109C), and user data 12 (0019,10B3) saying which volumes
    have their rows reversed. FOLDER/odd says 2 (the odd volumes) and stores volume 1 reversed;
    FOLDER/none says 0 and stores the same reversed rows, which are then the image itself."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    few = [corner_for(z, row, col) for z in np.arange(6.0, 30.0, 3.0)]
    for sub, said in (("odd", "2.000000"), ("none", "0.000000")):
        uid = generate_uid()
        for v in range(2):
            def ge(ds, _, v=v, said=said):
                ds.AcquisitionNumber = 1
                ds.add_new((0x0019, 0x0010), "LO", "GEMS_ACQU_01")
                ds.add_new((0x0019, 0x109C), "LO", "research/ABCD/epi_pepolar")
                ds.add_new((0x0019, 0x10B3), "DS", said)
                if v == 0:
                    pixels = np.frombuffer(ds.PixelData, dtype=np.uint16)
                    ds.PixelData = pixels.reshape(ds.Rows, ds.Columns)[::-1].tobytes()
            stack(os.path.join(folder, sub), few, row, col, number=9, modality="MR",
                  description="FM_pepolar", series=uid, names=f"V{v}_{{k:04d}}",
                  instance_base=1 + 8 * v, more=ge)
    return folder


def csa(elements):
    """A Siemens CSA header (the SV10 layout) holding `elements`: name -> (VR, [values])."""
    syngo = {"US": 10, "FD": 4, "IS": 6, "DS": 3}  # Siemens' own type codes
    out = b"SV10\x04\x03\x02\x01" + struct.pack("<II", len(elements), 77)
    for name, (vr, values) in elements.items():
        out += name.encode().ljust(64, b"\0") + struct.pack("<i", len(values))
        out += vr.encode().ljust(4, b"\0") + struct.pack("<iii", syngo[vr], 6, 77)
        # Six items, as the scanner writes them; those past the values are empty.
        for i in range(6):
            text = values[i].encode() + b"\0" if i < len(values) else b""
            out += struct.pack("<iiii", len(text), len(text), 77, len(text))
            out += text + b"\0" * (-len(text) % 4)
    return out


def mosaic(folder):
    """Siemens mosaic fMRI series of two volumes each, their slices as tiles of one image a
    volume, placed by the CSA header's SliceNormalVector and NumberOfImagesInMosaic as the
    scanner places them: FOLDER/ascending runs foot to head, FOLDER/descending head to foot.
    Beside each, FOLDER/NAME-slices holds the same slices as a classic series of one file a
    slice, the first volume alone."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    grid, slices, step = 3, 8, 3.0
    for name, sign in (("ascending", 1.0), ("descending", -1.0)):
        normal = np.array([0, 0, sign])
        first = corner_for(6.0 if sign > 0 else 27.0, row, col)
        positions = [first + k * step * normal for k in range(slices)]
        stack(os.path.join(folder, name + "-slices"), positions, row, col, number=11,
              modality="MR", description="ep2d_bold")
        tiles = [plane_values(p, row, col) for p in positions]
        uid = generate_uid()
        for v in range(2):
            whole = np.zeros((SHAPE[1] * grid, SHAPE[0] * grid))
            for k, tile in enumerate(tiles):
                r, c = divmod(k, grid)
                whole[r * SHAPE[1]:(r + 1) * SHAPE[1], c * SHAPE[0]:(c + 1) * SHAPE[0]] = tile
            ds = base_dataset("1.2.840.10008.5.1.4.1.1.4", uid, 11, "ep2d_bold", "MR")
            ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND", "MOSAIC"]
            ds.InstanceNumber = v + 1
            ds.AcquisitionNumber = v + 1
            # The grid's corner: the first tile's, less half the grid's extra rows and columns.
            extra = (grid - 1) * np.array(SHAPE) / 2.0
            corner = first - extra[0] * SPACING[0] * row - extra[1] * SPACING[1] * col
            ds.ImagePositionPatient = [f"{x:.6f}" for x in corner]
            ds.ImageOrientationPatient = [f"{x:.8f}" for x in list(row) + list(col)]
            ds.PixelSpacing = [f"{SPACING[1]:.6f}", f"{SPACING[0]:.6f}"]
            ds.SliceThickness = f"{step:.6f}"
            ds.SpacingBetweenSlices = f"{step:.6f}"
            ds.Rows, ds.Columns = SHAPE[1] * grid, SHAPE[0] * grid
            ds.RescaleIntercept, ds.RescaleSlope = "-1024", "1"
            ds.PixelData = np.round(whole + 1024).astype(np.uint16).tobytes()
            ds.add_new((0x0019, 0x0010), "LO", "SIEMENS MR HEADER")
            ds.add_new((0x0019, 0x100A), "US", slices)
            ds.add_new((0x0029, 0x0010), "LO", "SIEMENS CSA HEADER")
            ds.add_new((0x0029, 0x1010), "OB", csa({
                "NumberOfImagesInMosaic": ("US", [str(slices)]),
                "SliceNormalVector": ("FD", [f"{x:.8f}" for x in normal]),
            }))
            write(ds, os.path.join(folder, name, f"MOSAIC{v + 1:04d}.dcm"))
    return folder


def enhanced_mr(path, frames, dimensions, series):
    """An Enhanced MR file of `frames`: (position, values, add) each, where add(item, content)
    sets what tells the frame apart in its Per-frame Functional Groups item and its Frame
    Content. `dimensions` are (pointer, group, label, private creator) for the Dimension Index
    Sequence after Stack ID and In-Stack Position Number."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    ds = base_dataset("1.2.840.10008.5.1.4.1.1.4.1", series, 8, "Field map", "MR")
    ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "NONE"]
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
    ds.NumberOfFrames = len(frames)
    declared = []
    for pointer, group, label, creator in [(0x00209056, 0x00209111, "Stack ID", None),
                                           (0x00209057, 0x00209111, "In-Stack Position", None)
                                           ] + dimensions:
        d = Dataset()
        d.DimensionIndexPointer = pointer
        d.FunctionalGroupPointer = group
        d.DimensionDescriptionLabel = label
        if creator:
            d.DimensionIndexPrivateCreator = creator
        declared.append(d)
    ds.DimensionIndexSequence = declared
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [f"{SPACING[1]:.6f}", f"{SPACING[0]:.6f}"]
    measures.SliceThickness = "3"
    shared.PixelMeasuresSequence = [measures]
    orientation = Dataset()
    orientation.ImageOrientationPatient = [f"{v:.8f}" for v in list(row) + list(col)]
    shared.PlaneOrientationSequence = [orientation]
    ds.SharedFunctionalGroupsSequence = [shared]
    per_frame, pixels = [], []
    for k, (position, values, add) in enumerate(frames):
        item = Dataset()
        plane = Dataset()
        plane.ImagePositionPatient = [f"{v:.6f}" for v in position]
        item.PlanePositionSequence = [plane]
        content = Dataset()
        content.StackID = "1"
        content.InStackPositionNumber = 1 + positions_of(frames).index(tuple(position))
        content.DimensionIndexValues = [1, content.InStackPositionNumber]
        add(item, content)
        item.FrameContentSequence = [content]
        per_frame.append(item)
        pixels.append(np.clip(np.round(values + 1000), 0, 65535).astype(np.uint16))
    ds.PerFrameFunctionalGroupsSequence = per_frame
    transform = Dataset()
    transform.RescaleIntercept = "-1000"
    transform.RescaleSlope = "1"
    transform.RescaleType = "US"
    shared.PixelValueTransformationSequence = [transform]
    ds.PixelData = np.stack(pixels).tobytes()
    write(ds, path)


def positions_of(frames):
    return sorted({tuple(p) for p, _, _ in frames}, key=lambda p: p[2])


def frame_type(ft, complex_component=None):
    def add(item, content):
        kind = Dataset()
        kind.FrameType = ft
        if complex_component:
            kind.ComplexImageComponent = complex_component
        item.MRImageFrameTypeSequence = [kind]
        content.DimensionIndexValues = list(content.DimensionIndexValues)
    return add


def private_kind(value, index):
    """Philips-like: the kind in a private attribute of a private functional group."""
    def add(item, content):
        inner = Dataset()
        inner.private_block(0x2005, "PHANTOM MR", create=True).add_new(0x29, "CS", value)
        item.private_block(0x2005, "PHANTOM MR", create=True).add_new(0x0F, "SQ", [inner])
        content.DimensionIndexValues = list(content.DimensionIndexValues) + [index]
    return add


def echo_time(ms, index):
    def add(item, content):
        echo = Dataset()
        echo.EffectiveEchoTime = ms
        item.MREchoSequence = [echo]
        content.DimensionIndexValues = list(content.DimensionIndexValues) + [index]
    return add


def philips_b0(frame_type_values, component, te):
    """A Philips B0 map's frame: its Frame Type and complex component, its echo time (none,
    0, for the map) and the echo number that Philips states in a private per-frame group."""
    def add(item, _):
        kind = Dataset()
        kind.FrameType = frame_type_values
        kind.ComplexImageComponent = component
        item.MRImageFrameTypeSequence = [kind]
        echo = Dataset()
        echo.EffectiveEchoTime = te
        item.MREchoSequence = [echo]
        private = Dataset()
        private.EchoNumbers = "1"
        item.add_new((0x2005, 0x0010), "LO", "Philips MR Imaging DD 005")
        item.add_new((0x2005, 0x140F), "SQ", [private])
    return add


def enhanced_kinds(folder):
    """Enhanced MR files whose frames at each position differ only in kind, the one to read
    stored last at each position: FOLDER/CASE/mr.dcm, and beside it FOLDER-alone/CASE/mr.dcm
    with only the frames to read. Cases: frame-type (magnitude and phase by Frame Type alone),
    complex (by Complex Image Component alone), private (label and control by a private
    attribute that the Dimension Index Sequence declares), echoes (two echo times),
    philips-b0 (a B0 map and its magnitude, echo 1 both as Philips states it)."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
    head = [plane_values(p, row, col) for p in positions]
    rng = np.random.default_rng(7)
    phase = [rng.uniform(-900, 900, h.shape) for h in head]
    private = [(0x20051029, 0x2005100F, "Label Type", "PHANTOM MR")]
    echo = [(0x00189082, 0x00189114, "Effective Echo Time", None)]
    cases = {
        "frame-type": ([], frame_type(["ORIGINAL", "PRIMARY", "PHASE", "P"]),
                       frame_type(["ORIGINAL", "PRIMARY", "M_FFE", "M"]), phase),
        "complex": ([], frame_type(["ORIGINAL", "PRIMARY", "FFE", "NONE"], "PHASE"),
                    frame_type(["ORIGINAL", "PRIMARY", "FFE", "NONE"], "MAGNITUDE"), phase),
        "private": (private, private_kind("LABEL", 1), private_kind("CONTROL", 2),
                    [0.8 * h for h in head]),
        "echoes": (echo, echo_time(24.0, 2), echo_time(4.6, 1), [0.6 * h for h in head]),
        "philips-b0": ([], philips_b0(["ORIGINAL", "PRIMARY", "T1", "FIELD_MAP"], "REAL", 0.0),
                       philips_b0(["ORIGINAL", "PRIMARY", "T1", "M"], "MAGNITUDE", 1.52), phase),
    }
    for name, (dimensions, other, wanted, other_values) in cases.items():
        series = generate_uid()
        both = []
        for p, h, o in zip(positions, head, other_values):
            both += [(p, o, other), (p, h, wanted)]
        enhanced_mr(os.path.join(folder, name, "mr.dcm"), both, dimensions, series)
        alone = [(p, h, wanted) for p, h in zip(positions, head)]
        enhanced_mr(os.path.join(folder + "-alone", name, "mr.dcm"), alone, dimensions, series)
    return folder


def two_patients(folder):
    """Two patients' series in one folder, as a mixed export is: the larger one is read. Their
    names, IDs and birth dates must appear in nothing headmesh prints or writes."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
    stack(os.path.join(folder, "A"), positions, row, col, number=3)
    stack(os.path.join(folder, "B"), positions[:8], row, col, number=4,
          study="1.2.826.0.1.3680043.8.498.9")
    for sub, who in (("A", PATIENTS[0]), ("B", PATIENTS[1])):
        for name in os.listdir(os.path.join(folder, sub)):
            p = os.path.join(folder, sub, name)
            ds = pydicom.dcmread(p)
            ds.PatientName, ds.PatientID, ds.PatientBirthDate = who
            ds.save_as(p)
    return folder


# Who the named-after delivery is of, and the four spellings of its folders.
NAMED = ("ZEBEDEE^QUINTUS", "ZQ-1941-77", "19410317")
NAMED_FOLDERS = ("ZEBEDEE^QUINTUS", "zebedee quintus", "Zebedee_Quintus", "QUINTUS ZEBEDEE")


def named_after(folder):
    """One patient's series, copied into folders named after the patient in four spellings,
    its files named after the ID and the birth date, as clinics name exports."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
    for sub in NAMED_FOLDERS:
        where = os.path.join(folder, sub)
        stack(where, positions, row, col, names="ZQ-1941-77_1941-03-17_{k:04d}.dcm")
        for name in os.listdir(where):
            p = os.path.join(where, name)
            ds = pydicom.dcmread(p)
            ds.PatientName, ds.PatientID, ds.PatientBirthDate = NAMED
            ds.save_as(p)
    return folder


def nested(folder, depth=200000):
    """Sequences nested `depth` deep after the pixels, in explicit VR little endian."""
    files = small_series(folder, 4)
    level = struct.pack("<HH2sHI", 0x7FE1, 0x0010, b"SQ", 0, 0xFFFFFFFF)
    item = struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF)
    for f in files:
        with open(f, "ab") as out:
            out.write((level + item) * depth)
    return folder


def many_with_crashers(folder):
    """Eighty slices, more than one parser process takes, beside the four nested files."""
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    stack(folder, [corner_for(z, row, col) for z in np.arange(-12.0, 68.0, 1.0)], row, col)
    nested(os.path.join(folder, "bad"))
    return folder


def mutated(folder, seed):
    files = small_series(folder)
    rng = random.Random(seed)
    for _ in range(rng.randint(1, 6)):
        f = rng.choice(files)
        data = bytearray(open(f, "rb").read())
        # The header, mostly: the pixels change nothing but values.
        at = rng.randrange(128, min(len(data), 1200))
        data[at] = rng.randrange(256)
        open(f, "wb").write(bytes(data))
    return folder


# The layouts that one writer makes whole, given only the folder.
def stored12(signed):
    """12 bits stored of 16, the 4 above them set as an old scanner's overlay sets them: a
    reader must take the sample from the lowest 12 bits, and extend a signed one's sign."""
    def more(ds, _):
        values = np.frombuffer(ds.PixelData, np.uint16).astype(np.int64) - 1024 * signed
        overlay = (np.arange(values.size) % 3 == 0).astype(np.int64) * 0xA000
        ds.PixelData = ((values & 0x0FFF) | overlay).astype(np.uint16).tobytes()
        ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 12, 11, int(signed)
        if signed:
            ds.RescaleIntercept = "0"
    return more


def eight_bits(ds, _):
    values = np.frombuffer(ds.PixelData, np.uint16)
    ds.PixelData = np.clip(values // 16, 0, 255).astype(np.uint8).tobytes()
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
    ds.RescaleSlope, ds.RescaleIntercept = "16", "-1024"


def implicit(ds, _):
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ImplicitVRLittleEndian


def signed16(ds, _):
    values = np.frombuffer(ds.PixelData, np.uint16).astype(np.int64) - 1024
    ds.PixelData = values.astype(np.int16).tobytes()
    ds.PixelRepresentation, ds.RescaleIntercept = 1, "0"


def trailing(size):
    """Data Set Trailing Padding after the pixels, as some writers leave it."""
    def more(ds, _):
        ds.add_new(0xFFFCFFFC, "OB", b"\0" * size)
    return more


def plain_forms(folder):
    """One small CT in each form whose pixels headmesh reads straight from the files, each as
    FORM/plain and as FORM/rle, the same files compressed as RLE by gdcmconv, whose pixels
    only GDCM's decoder reads."""
    forms = {"explicit": None, "implicit": implicit, "signed": signed16,
             "stored12": stored12(False), "stored12-signed": stored12(True),
             "eight-bits": eight_bits, "padded": trailing(100),
             "padded-far": trailing(70 * 1024)}
    row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
    positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 6.0)]
    conversions = []
    for form, more in forms.items():
        plain = os.path.join(folder, form, "plain")
        stack(plain, positions, row, col, more=more)
        rle = os.path.join(folder, form, "rle")
        os.makedirs(rle)
        conversions += [(os.path.join(plain, name), os.path.join(rle, name))
                        for name in sorted(os.listdir(plain))]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for done in pool.map(lambda c: subprocess.run(["gdcmconv", "--rle", *c]), conversions):
            done.check_returncode()
    # A copy cut short: the middle slice ends 100 bytes before its pixels do.
    cut = os.path.join(folder, "cut-short")
    shutil.copytree(os.path.join(folder, "explicit", "plain"), cut)
    middle = os.path.join(cut, sorted(os.listdir(cut))[len(positions) // 2])
    os.truncate(middle, os.path.getsize(middle) - 100)
    return folder


WRITERS = {
    "cd": cd, "nested": nested, "anatomy": anatomy, "pepolar": pepolar, "mosaic": mosaic,
    "exam": exam, "enhanced-kinds": enhanced_kinds, "two-patients": two_patients,
    "named-after": named_after, "many-crashers": many_with_crashers,
    "plain-forms": plain_forms,
}


def write_layout(layout, folder):
    os.makedirs(folder, exist_ok=True)
    tilt_row, tilt_col = tilted_planes(15)
    if layout == "slabs":
        stack(folder, slabs_positions(tilt_row, tilt_col), tilt_row, tilt_col)
        path = folder
    elif layout == "missing":
        row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
        positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
        del positions[11]
        stack(folder, positions, row, col)
        path = folder
    elif layout == "enhanced":
        path = enhanced(os.path.join(folder, "enhanced.dcm"),
                        slabs_positions(tilt_row, tilt_col), tilt_row, tilt_col)
    elif layout == "enhanced-nopos":
        path = enhanced(os.path.join(folder, "enhanced.dcm"),
                        slabs_positions(tilt_row, tilt_col), tilt_row, tilt_col,
                        with_positions=False)
    elif layout == "enhanced-count":
        positions = slabs_positions(tilt_row, tilt_col)
        path = enhanced(os.path.join(folder, "enhanced.dcm"), positions, tilt_row, tilt_col,
                        frames_claimed=len(positions) - 2)
    elif layout == "rescales":
        row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
        positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
        stack(folder, positions, row, col,
              rescale=lambda k: (1, -1024) if k < 12 else (0.5, -1024) if k < 18 else (1, -40000))
        path = folder
    elif layout == "multiecho":
        row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
        positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
        series = generate_uid()
        stack(folder, positions, row, col, series=series, modality="MR", echo=1,
              names="E1_{k:04d}", description="Dual echo")
        stack(folder, positions, row, col, series=series, modality="MR", echo=2,
              names="E2_{k:04d}", description="Dual echo", instance_base=100, scale=0.5)
        path = folder
    elif layout == "mr-phase":
        # An MR whose values reach far below -900, as phase and perfusion maps do.
        row, col = np.array([1.0, 0, 0]), np.array([0, 1.0, 0])
        positions = [corner_for(z, row, col) for z in np.arange(-12.0, 66.0, 3.0)]
        stack(folder, positions, row, col, modality="MR", description="Phase", scale=8.0,
              rescale=lambda k: (1, -8192))
        path = folder
    elif layout in WRITERS:
        path = WRITERS[layout](folder)
    elif layout == "cd-zip":
        path = zip_folder(cd(os.path.join(folder, "cd")), os.path.join(folder, "cd.zip"))
    elif layout.startswith("zip-"):
        path = hostile_zip(layout, folder)
    elif layout.startswith(("pixels-", "frames-", "geometry-", "positions-")):
        path = hostile_series(layout, folder)
    elif layout.startswith("mutated-"):
        path = mutated(folder, int(layout.split("-")[1]))
    elif layout == "six":
        small_series(folder)
        path = folder
    else:
        raise SystemExit(f"unknown layout {layout}")
    return path


def main():
    if sys.argv[1] == "--each":
        for layout in sys.argv[3:]:
            print(layout, write_layout(layout, os.path.join(sys.argv[2], layout)))
    elif sys.argv[1] == "--forms":
        for layout in sys.argv[3:]:
            forms = three_forms(layout, os.path.join(sys.argv[2], layout + "-forms"))
            for form, path in forms.items():
                print(f"{layout}@{form}", path)
    else:
        print(write_layout(sys.argv[1], sys.argv[2]))
    spheres = [(phantom.CENTRE, phantom.RADIUS), (phantom.BUMP_CENTRE, phantom.BUMP_RADIUS),
               (phantom.CENTRE + phantom.BUMP2_DISTANCE * phantom.TOWARD2, phantom.BUMP2_RADIUS)]
    for c, r in spheres:
        print(" ".join(f"{v:.6f}" for v in c), f"{r:.6f}")


if __name__ == "__main__":
    main()
