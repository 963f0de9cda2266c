// Every volume format headmesh reads, written here from a synthetic sphere and torus: the
// surface read back is closed, with area and volume within 1% of the exact values, and the
// spacing and calibration of each format are honoured. Bad files are refused with a reason.

#include "tests/shapes.h"
#include "tests/temp_dir.h"
#include "tests/test_inputs.h"
#include "headmesh/read/read.h"
#include "headmesh/surface/surface.h"

#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmImage.h>
#include <gdcmImageWriter.h>
#include <gdcmUIDGenerator.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>

#include <zlib.h>

namespace {

// Voxels of the volume as 16-bit integers of value * 100 - intercept, or as 32-bit floats.
std::string voxelBytes(const Volume& v, bool asShort, bool big, double intercept = 0) {
    // A value of 0.123 becomes 12.3 and is stored as 12, so the 16-bit form loses up to 0.005 of a
    // value. It holds values up to about 327 either way; beyond that the cast to int16_t no longer
    // keeps them.
    std::string out;
    for (float f : v.values)
        out += asShort ? bytesOf(int16_t(std::lround(double(f) * 100 - intercept)), big)
                       : bytesOf(f, big);
    return out;
}

// The cases fill this by position, as {asShort, big, gz}, so reordering the fields changes their
// meaning without a compile error. `gz` does not alter the file name: the caller has to pass a
// path that ends to match.
struct NiftiLayout {
    bool asShort, big, gz;
};

// A single-file NIfTI-1 image; 16-bit voxels carry scl_slope 0.01, so they read back as f.
std::string writeNifti(const std::string& path, const Volume& v, NiftiLayout l) {
    // The datatype and bitpix must change together with voxelBytes() below: 4 and 16 for short
    // voxels, 16 and 32 for floats. A slope of 0 means no scaling, which is what the floats need.
    const std::string h =
        niftiHeader({.nx = int16_t(v.nx),
                     .ny = int16_t(v.ny),
                     .nz = int16_t(v.nz),
                     .datatype = int16_t(l.asShort ? 4 : 16),
                     .bitpix = int16_t(l.asShort ? 16 : 32),
                     .spacing = {float(voxelSpacing(v, 0)), float(voxelSpacing(v, 1)),
                                 float(voxelSpacing(v, 2))},
                     .sclSlope = l.asShort ? 0.01f : 0.0f,
                     .big = l.big});
    // The header is 352 bytes, the offset it declares for the voxels, so they are simply appended.
    std::string data = h + voxelBytes(v, l.asShort, l.big);
    if (l.gz) {
        // gzclose() flushes what is pending and writes the trailer; until then the file is not a
        // whole gzip stream.
        gzFile f = gzopen(path.c_str(), "wb");
        gzwrite(f, data.data(), unsigned(data.size()));
        gzclose(f);
    } else {
        std::ofstream(path, std::ios::binary) << data;
    }
    return path;
}

// Filled by position too, as {detached, big, compressed}. The three are independent, and
// writeMeta() sets one header line or file layout for each.
struct MetaLayout {
    bool detached, big, compressed;
};

// A MetaImage of 16-bit voxels (value * 100) in one file (.mha) or two (.mhd and .raw).
std::string writeMeta(const std::string& dir, const Volume& v, MetaLayout l) {
    // The byte order is settled before the compression, so the reader has to inflate first and
    // swap afterwards.
    std::string data = voxelBytes(v, true, l.big);
    if (l.compressed) {
        // `size` goes in as the room available and comes out as the bytes used. Without the resize
        // the unused zeros at the end would be written as part of the data. compress2() makes a
        // zlib stream, not a gzip member.
        std::string packed(compressBound(uLong(data.size())), '\0');
        uLongf size = uLongf(packed.size());
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 6);
        packed.resize(size);
        data = packed;
    }
    char spacing[96];
    // Nine significant digits are enough for a float to come back from text unchanged.
    std::snprintf(spacing, sizeof spacing, "%.9g %.9g %.9g", voxelSpacing(v, 0), voxelSpacing(v, 1),
                  voxelSpacing(v, 2));
    // No line here tells of the factor of 100, so a reader gives back the hundredfold values. That
    // is why the MetaImage cases are marked `hundredfold`.
    std::string header = "ObjectType = Image\nNDims = 3\nDimSize = " + std::to_string(v.nx) + " " +
                         std::to_string(v.ny) + " " + std::to_string(v.nz) +
                         "\nElementSpacing = " + spacing + "\nElementType = MET_SHORT\n" +
                         "BinaryDataByteOrderMSB = " + (l.big ? "True" : "False") + "\n" +
                         "CompressedData = " + (l.compressed ? "True" : "False") + "\n";
    std::string path = dir + (l.detached ? "/v.mhd" : "/v.mha");
    // ElementDataFile comes last in both layouts: with LOCAL the voxels begin right after its line
    // break, and a detached file is named relative to the header's folder.
    if (l.detached) {
        std::ofstream(dir + "/v.raw", std::ios::binary) << data;
        std::ofstream(path, std::ios::binary) << header << "ElementDataFile = v.raw\n";
    } else {
        std::ofstream(path, std::ios::binary) << header << "ElementDataFile = LOCAL\n" << data;
    }
    return path;
}

// A CT series through GDCM: one file per slice, written in reverse order and named so that
// the file names sort against the positions. Stored values are value * 100 + 1024, with the
// rescale intercept -1024, so the calibrated values are value * 100.
std::string writeDicomSeries(const std::string& dir, const Volume& v) {
    std::string folder = dir + "/series";
    std::filesystem::create_directory(folder);
    gdcm::UIDGenerator uids;
    // Generated once, ahead of the loop, so that the slices share one study, series and frame of
    // reference. Made inside the loop, they would put each slice in a series of its own.
    const std::string study = uids.Generate(), series = uids.Generate(), frame = uids.Generate();
    const size_t plane = size_t(v.nx) * v.ny;
    // The last slice is written first, so the order in which files were created is no help to a
    // reader either.
    for (int z = v.nz - 1; z >= 0; --z) {
        gdcm::ImageWriter writer;
        gdcm::Image& image = writer.GetImage();
        image.SetNumberOfDimensions(2);
        image.SetDimension(0, unsigned(v.nx));
        image.SetDimension(1, unsigned(v.ny));
        image.SetPixelFormat(gdcm::PixelFormat::INT16);
        image.SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
        const double spacing[3] = {voxelSpacing(v, 0), voxelSpacing(v, 1), voxelSpacing(v, 2)};
        image.SetSpacing(spacing);
        // A 2-D image takes only x and y from an array; z is set on its own.
        image.SetOrigin(0, -10);
        image.SetOrigin(1, 5);
        // The position along z is what orders the slices: with a spacing of 1.5, slice 2 lies at
        // 30 + 2 * 1.5 = 33.
        image.SetOrigin(2, 30 + z * double(voxelSpacing(v, 2)));
        const double cosines[6] = {1, 0, 0, 0, 1, 0};
        image.SetDirectionCosines(cosines);
        // A value of 0.5 is stored as 50 + 1024 = 1074, and slope 1 with intercept -1024 turns it
        // back into 50. The 1024 added to the pixels below and this intercept must cancel.
        image.SetIntercept(-1024);
        image.SetSlope(1);
        std::vector<int16_t> pixels(plane);
        for (size_t i = 0; i < plane; ++i)
            pixels[i] = int16_t(std::lround(double(v.values[z * plane + i]) * 100) + 1024);
        gdcm::DataElement data(gdcm::Tag(0x7fe0, 0x0010));
        data.SetByteValue(reinterpret_cast<const char*>(pixels.data()),
                          uint32_t(pixels.size() * sizeof(int16_t)));
        image.SetDataElement(data);
        // Replace() sets an element whether or not it is there already. These go into the same
        // data set the writer will save, so they have to be in place before Write().
        gdcm::DataSet& ds = writer.GetFile().GetDataSet();
        gdcm::Attribute<0x0008, 0x0016> sopClass{"1.2.840.10008.5.1.4.1.1.2"}; // CT Image Storage
        gdcm::Attribute<0x0008, 0x0060> modality{"CT"};
        gdcm::Attribute<0x0020, 0x000d> studyUid{study.c_str()};
        gdcm::Attribute<0x0020, 0x000e> seriesUid{series.c_str()};
        gdcm::Attribute<0x0020, 0x0052> frameUid{frame.c_str()};
        gdcm::Attribute<0x0020, 0x0013> number{z + 1};
        ds.Replace(sopClass.GetAsDataElement());
        ds.Replace(modality.GetAsDataElement());
        ds.Replace(studyUid.GetAsDataElement());
        ds.Replace(seriesUid.GetAsDataElement());
        ds.Replace(frameUid.GetAsDataElement());
        ds.Replace(number.GetAsDataElement());
        // Slice 0 becomes slice1000, slice 1 slice999 and slice 39 slice961. Sorted by name or by
        // the number in it, the files do not follow z.
        std::string name = folder + "/slice" + std::to_string(1000 - z) + ".dcm";
        writer.SetFileName(name.c_str());
        // Not fatal: the remaining slices are still written, and the reading test then fails on
        // the incomplete series as well.
        EXPECT_TRUE(writer.Write()) << name;
    }
    return folder;
}

// Writes a single INRIA file of 32-bit floats. CPU=sun declares them big-endian, which has to
// agree with the last argument given to voxelBytes().
std::string writeInr(const std::string& dir, const Volume& v) {
    char spacing[128];
    std::snprintf(spacing, sizeof spacing, "VX=%.9g\nVY=%.9g\nVZ=%.9g\n", voxelSpacing(v, 0),
                  voxelSpacing(v, 1), voxelSpacing(v, 2));
    std::string h = "#INRIMAGE-4#{\nXDIM=" + std::to_string(v.nx) +
                    "\nYDIM=" + std::to_string(v.ny) + "\nZDIM=" + std::to_string(v.nz) + "\n" +
                    spacing + "TYPE=float\nPIXSIZE=32 bits\nCPU=sun\n";
    // The header block is 256 bytes: the keys are padded with line breaks to 252, and "##}\n"
    // takes the last four. Keys longer than that would be cut off here silently.
    h.resize(256 - 4, '\n');
    std::string path = dir + "/v.inr";
    std::ofstream(path, std::ios::binary) << h << "##}\n" << voxelBytes(v, false, true);
    return path;
}

// One format of the round trip: `write` puts the volume into the folder and returns the path to
// open, which for a DICOM series is a folder rather than a file.
struct Format {
    // Also used as the GoogleTest case name, so it must be unique and hold no spaces or
    // punctuation.
    const char* name;
    std::function<std::string(const std::string& dir, const Volume& v)> write;
    bool hundredfold; // stores and reads back value * 100, rounded
    double tolerance; // of a read value against what was stored
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

class VolumeFormat : public TempDir, public testing::WithParamInterface<Format> {};

TEST_P(VolumeFormat, SphereAndTorusComeBackWhole) {
    // The three spacings differ, so a reader that swaps axes or applies one spacing to all of them
    // fails here.
    const float spacing[3] = {1.0f, 1.25f, 1.5f};
    const double pi = std::numbers::pi;
    // The exact figures are those of a sphere of radius 18 (area 4071.5, volume 24429) and of a
    // torus with radii 19 and 8 (area 6000.7, volume 24002.9). `volume3` is the enclosed volume,
    // as `volume` is already the voxel grid.
    struct Shape {
        const char* name;
        Volume volume;
        double area, volume3;
    } shapes[] = {
        {"sphere", sphereVolume(40, spacing, 18), 4 * pi * 18 * 18, 4.0 / 3 * pi * 18 * 18 * 18},
        {"torus", torusVolume(64, spacing, 19, 8), 4 * pi * pi * 19 * 8, 2 * pi * pi * 19 * 8 * 8},
    };
    for (Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        // The second shape starts from an empty folder. Slices left by the first would otherwise
        // be read as part of the second one's DICOM series.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        std::string path = GetParam().write(dir, s.volume);
        Volume read;
        std::string error;
        ReadNotes notes;
        ASSERT_TRUE(readVolume(path.c_str(), {}, &read, &notes, &error)) << error;
        ASSERT_EQ(read.nx, s.volume.nx);
        ASSERT_EQ(read.ny, s.volume.ny);
        ASSERT_EQ(read.nz, s.volume.nz);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(voxelSpacing(read, a), spacing[a], 1e-5);
        // Only the largest error is kept, so a broken format gives one failure rather than one for
        // each voxel.
        double worst = 0;
        ASSERT_EQ(storedVoxels(read), s.volume.values.size());
        for (size_t i = 0; i < storedVoxels(read); ++i) {
            double f = s.volume.values[i];
            // The same rounding that the writers use: 0.123 is expected back as 12. This makes a
            // tolerance of 0 possible for the hundredfold formats.
            double want = GetParam().hundredfold ? double(std::lround(f * 100)) : f;
            worst = std::max(worst, std::fabs(voxelAt(read, i) - want));
        }
        EXPECT_LE(worst, GetParam().tolerance);
        // The level 0 suits both kinds of format, since multiplying the values by 100 leaves the
        // place where they cross zero unchanged.
        TriangleMesh mesh = extractIsosurface(read, 0);
        EXPECT_TRUE(isClosed(mesh));
        EXPECT_NEAR(surfaceArea(mesh), s.area, 0.01 * s.area);
        EXPECT_NEAR(enclosedVolume(mesh), s.volume3, 0.01 * s.volume3);
    }
}

// The tolerances follow from how each format stores a value. Floats keep their bits and
// hundredfold integers are compared after the same rounding, so both allow 0. A scaled short may
// be off by half a hundredth, 0.005, and the last 0.00001 leaves room for float arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Headmesh, VolumeFormat,
    testing::Values(
        Format{"NiftiShortScaled",
               [](const std::string& d, const Volume& v) {
                   return writeNifti(d + "/v.nii", v, {true, false, false});
               },
               false, 0.00501},
        Format{"NiftiFloatBigEndian",
               [](const std::string& d, const Volume& v) {
                   return writeNifti(d + "/v.nii", v, {false, true, false});
               },
               false, 0},
        Format{"NiftiGzip",
               [](const std::string& d, const Volume& v) {
                   // Short voxels, big-endian and compressed at once, so inflating, swapping and
                   // scaling have to work in combination.
                   return writeNifti(d + "/v.nii.gz", v, {true, true, true});
               },
               false, 0.00501},
        Format{"MetaImageLocal",
               [](const std::string& d, const Volume& v) {
                   return writeMeta(d, v, {false, false, false});
               },
               true, 0},
        Format{"MetaImageDetachedBigEndian",
               [](const std::string& d, const Volume& v) {
                   // The swapped bytes are in v.raw, while the line that declares their order is
                   // in v.mhd.
                   return writeMeta(d, v, {true, true, false});
               },
               true, 0},
        Format{"MetaImageCompressed",
               [](const std::string& d, const Volume& v) {
                   return writeMeta(d, v, {false, false, true});
               },
               true, 0},
        Format{"DicomSeries",
               [](const std::string& d, const Volume& v) { return writeDicomSeries(d, v); }, true,
               0},
        Format{"Inria", [](const std::string& d, const Volume& v) { return writeInr(d, v); }, false,
               0}),
    [](const testing::TestParamInfo<Format>& p) { return p.param.name; });

} // namespace

namespace {

// Two voxels, -2 and 100 (or 200 and 7 for unsigned bytes), in every NIfTI and MetaImage
// voxel type, in both byte orders.
struct VoxelCase {
    // One voxel type under its names in both formats. The NIfTI code and the MetaImage name go
    // into the headers, while `bytes`, `isFloat` and `isSigned` decide what encode() writes, so a
    // row whose fields disagree tests a malformed file.
    const char* name;
    int16_t niftiType;
    const char* metaType;
    int bytes;
    bool isFloat, isSigned;
};

// Converts to the row's type and then to bytes. The value must fit that type, as a conversion from
// double that is out of range is undefined. `isFloat` matters for four bytes only: eight bytes are
// written as a double.
std::string encode(double value, const VoxelCase& c, bool big) {
    switch (c.bytes) {
    case 1:
        return c.isSigned ? bytesOf(int8_t(value), big) : bytesOf(uint8_t(value), big);
    case 2:
        return c.isSigned ? bytesOf(int16_t(value), big) : bytesOf(uint16_t(value), big);
    case 4:
        return c.isFloat    ? bytesOf(float(value), big)
               : c.isSigned ? bytesOf(int32_t(value), big)
                            : bytesOf(uint32_t(value), big);
    default:
        return bytesOf(double(value), big);
    }
}

class VoxelType : public TempDir, public testing::WithParamInterface<VoxelCase> {};

TEST_P(VoxelType, ReadsInBothByteOrders) {
    const VoxelCase& c = GetParam();
    // The first value exposes a wrong sign: as a byte, -2 read as unsigned would be 254, and 200
    // read as signed would be -56.
    const double want[2] = {c.isSigned ? -2.0 : 200.0, c.isSigned ? 100.0 : 7.0};
    // For one-byte types the voxels are the same in both rounds, but the NIfTI header's own
    // numbers still change order.
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::string voxels = encode(want[0], c, big) + encode(want[1], c, big);

        // The height and depth keep their default of 1, so the image is a single row of two
        // voxels.
        const std::string h = niftiHeader(
            {.nx = 2, .datatype = c.niftiType, .bitpix = int16_t(8 * c.bytes), .big = big});
        std::string meta = std::string("NDims = 3\nDimSize = 2 1 1\nElementType = ") + c.metaType +
                           "\nElementByteOrderMSB = " + (big ? "True" : "False") +
                           "\nElementDataFile = LOCAL\n";
        // Both files are written before the first round of the loop begins; each has its own name,
        // so neither overwrites the other.
        for (const std::string& path :
             {write("v.nii", h + voxels), write("v.mha", meta + voxels)}) {
            SCOPED_TRACE(path);
            Volume v;
            std::string error;
            ReadNotes notes;
            ASSERT_TRUE(readVolume(path.c_str(), {}, &v, &notes, &error)) << error;
            ASSERT_EQ(storedVoxels(v), 2u);
            EXPECT_EQ(voxelAt(v, 0), float(want[0]));
            EXPECT_EQ(voxelAt(v, 1), float(want[1]));
        }
    }
}

// An uncompressed file is read a slab at a time on two threads, each by position: every
// voxel of a volume of several slabs must land in its place, in every type and byte order.
TEST_P(VoxelType, ReadsEverySlabIntoItsPlace) {
    const VoxelCase& c = GetParam();
    const int16_t nx = 1000, ny = 787; // 787 000 voxels: three slabs and part of a fourth
    // The values repeat after 101 voxels, a length that does not divide the row of 1000: voxel 0
    // holds -50 and voxel 1000 holds 1000 % 101 - 50 = 41 in a signed type. Data put a row too far
    // therefore shows. The range, -50 to 50 or 0 to 100, fits the one-byte types.
    auto want = [&](size_t i) { return double(c.isSigned ? int(i % 101) - 50 : int(i % 101)); };
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::string voxels;
        voxels.reserve(size_t(nx) * ny * c.bytes);
        for (size_t i = 0; i < size_t(nx) * ny; ++i)
            voxels += encode(want(i), c, big);
        const std::string path = write("v.nii", niftiHeader({.nx = nx,
                                                             .ny = ny,
                                                             .datatype = c.niftiType,
                                                             .bitpix = int16_t(8 * c.bytes),
                                                             .big = big}) +
                                                    voxels);
        Volume v;
        std::string error;
        ReadNotes notes;
        ASSERT_TRUE(readVolume(path.c_str(), {}, &v, &notes, &error)) << error;
        ASSERT_EQ(storedVoxels(v), size_t(nx) * ny);
        // The check in the loop is fatal, so a misplaced slab stops at its first wrong voxel
        // instead of reporting hundreds of thousands.
        for (size_t i = 0; i < storedVoxels(v); ++i)
            ASSERT_EQ(voxelAt(v, i), float(want(i))) << "voxel " << i;
    }
}

// Both VoxelType tests run for each row, so a new type needs just one line here, with its code,
// name, size and signedness in agreement.
INSTANTIATE_TEST_SUITE_P(Headmesh, VoxelType,
                         testing::Values(VoxelCase{"UInt8", 2, "MET_UCHAR", 1, false, false},
                                         VoxelCase{"Int8", 256, "MET_CHAR", 1, false, true},
                                         VoxelCase{"UInt16", 512, "MET_USHORT", 2, false, false},
                                         VoxelCase{"Int16", 4, "MET_SHORT", 2, false, true},
                                         VoxelCase{"UInt32", 768, "MET_UINT", 4, false, false},
                                         VoxelCase{"Int32", 8, "MET_INT", 4, false, true},
                                         VoxelCase{"Float32", 16, "MET_FLOAT", 4, true, true},
                                         VoxelCase{"Float64", 64, "MET_DOUBLE", 8, true, true}),
                         [](const testing::TestParamInfo<VoxelCase>& p) { return p.param.name; });

using BadVolume = TempDir;

TEST_F(BadVolume, RefusedWithTheirReason) {
    // A sound header for 4 * 4 * 4 = 64 voxels of 16 bits, thus 128 bytes of data. The NIfTI cases
    // each spoil one thing about it or about what follows it.
    const std::string nifti = niftiHeader({.nx = 4, .ny = 4, .nz = 4, .datatype = 4, .bitpix = 16});
    // Patches a copy and leaves `nifti` as it is. The replacement has the length of what it
    // overwrites, so later fields keep their offsets.
    auto with = [&](size_t at, const std::string& b) {
        return std::string(nifti).replace(at, b.size(), b);
    };
    // A gzip member whose first deflate block, stored, holds the header whole, and whose next
    // block has the invalid type 3: zlib reports damage where the voxels begin.
    std::string damaged("\x1f\x8b\x08\0\0\0\0\0\0\x03\0", 11);
    // A stored block gives its length and then the complement of it, both little-endian: 352 is 60
    // 01, followed by 9f fe. A wrong complement would make zlib stop at this block, before the
    // header came out.
    damaged += bytesOf(uint16_t(nifti.size()), false) + bytesOf(uint16_t(~nifti.size()), false);
    // 0x06 is 110 in binary. Deflate reads from the low bit: 0 for "not the last block", then 11
    // for type 3.
    damaged += nifti + "\x06";
    // Whole streams whose trailer alone shows the damage: a flipped CRC-32 or Adler-32, a
    // gzip member cut before its trailer, and more data than the header describes.
    const std::string voxels(128, '\x05');
    // `fromEnd` counts from 1, the last byte. A gzip trailer is the CRC-32 and then the length,
    // four bytes each, so 8 hits the checksum and 4 the length. In a zlib stream the last four
    // bytes are the Adler-32, so 1 hits that.
    auto flipped = [](std::string s, size_t fromEnd) {
        s[s.size() - fromEnd] ^= 0x40;
        return s;
    };
    // Header and 128 bytes of voxels, exactly what the header describes. Cutting 6 bytes from it
    // leaves all the compressed data and 2 of the trailer's 8 bytes.
    const std::string whole = gzipped(nifti + voxels);
    const std::string meta = "NDims = 3\nDimSize = 2 2 2\nElementType = MET_CHAR\nCompressedData = "
                             "True\nElementDataFile = LOCAL\n";
    // A folder that exists and has a file in it, but no DICOM: a different refusal from that for a
    // missing path.
    std::filesystem::create_directory(dir + "/empty");
    write("empty/readme.txt", "not a slice");
    // `reason` is a part of the message, not the whole. The offsets patched are the header's own:
    // 40 holds the number of dimensions, 42 the width and 50 the size of the fifth dimension; 70
    // holds the voxel type. NiftiHuge claims 32000 * 4 * 4 = 512000 voxels in a file that has
    // none.
    const struct {
        const char* name;
        std::string file, bytes, reason;
    } cases[] = {
        {"NiftiShort", "a.nii", nifti + "short", "ends before its 64 voxels"},
        {"NiftiMagic", "b.nii", with(344, std::string("ni1\0", 4)), "not a single-file NIfTI-1"},
        {"NiftiSize", "c.nii", with(0, bytesOf(int32_t(540), false)), "sizeof_hdr is not 348"},
        {"NiftiVector", "d.nii",
         with(40, bytesOf(int16_t(5), false)).replace(50, 2, bytesOf(int16_t(3), false)),
         "only scalar images can be read, found 5 dimensions with more than one value in "
         "dimension 5"},
        {"NiftiType", "e.nii", with(70, bytesOf(int16_t(128), false)), "unsupported voxel type"},
        {"NiftiHuge", "f.nii", with(42, bytesOf(int16_t(32000), false)), "ends before its"},
        {"NiftiDamagedGzip", "g.nii.gz", damaged, "the gzip data is corrupt"},
        {"NiftiGzipCrc", "h.nii.gz", flipped(whole, 8), "(incorrect data check)"},
        {"NiftiGzipLength", "i.nii.gz", flipped(whole, 4), "(incorrect length check)"},
        {"NiftiGzipCut", "j.nii.gz", whole.substr(0, whole.size() - 6), "cut short"},
        {"NiftiGzipLonger", "k.nii.gz", gzipped(nifti + voxels + std::string(2 << 20, 'x')),
         "holds more than"},
        {"MetaAdler", "h.mha", meta + flipped(gzipped("abcdefgh", true), 1),
         "(incorrect data check)"},
        {"MetaDims", "a.mha",
         "NDims = 2\nDimSize = 4 4\nElementType = MET_SHORT\nElementDataFile = LOCAL\n",
         "expected NDims = 3"},
        {"MetaType", "b.mha",
         "NDims = 3\nDimSize = 1 1 1\nElementType = MET_RGB\nElementDataFile = LOCAL\nxx",
         "unsupported ElementType"},
        {"MetaElsewhere", "c.mhd",
         "NDims = 3\nDimSize = 1 1 1\nElementType = MET_CHAR\nElementDataFile = ../../etc/passwd\n",
         "must name one file beside the header"},
        {"MetaMissingData", "d.mhd",
         "NDims = 3\nDimSize = 1 1 1\nElementType = MET_CHAR\nElementDataFile = none.raw\n",
         "none.raw: does not exist"},
        {"MetaShort", "e.mha",
         "NDims = 3\nDimSize = 2 2 2\nElementType = MET_CHAR\nElementDataFile = LOCAL\nabc",
         "ends before its 8 voxels"},
        {"MetaBadDeflate", "f.mha",
         "NDims = 3\nDimSize = 2 2 2\nElementType = MET_CHAR\nCompressedData = "
         "True\nElementDataFile = LOCAL\nabcdefgh",
         "do not inflate"},
        {"MetaNoDataLine", "g.mha", "NDims = 3\n", "no ElementDataFile line"},
        {"NotDicom", "empty", "", "no DICOM found: 1 file, none of them DICOM; headmesh reads"},
        {"Missing", "missing", "", "missing: does not exist"},
        {"Unknown", "v.vol", "x", "unknown volume format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.file;
        // The missing file must not be created. For "empty" the path is a folder, so opening it
        // for writing fails quietly and the folder stays as it was prepared above.
        if (c.file != "missing") write(c.file, c.bytes);
        Volume v;
        std::string error;
        ReadNotes notes;
        EXPECT_FALSE(readVolume(path.c_str(), {}, &v, &notes, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A refused file must leave no voxels behind, even where the fault came to light after
        // some had been read.
        EXPECT_EQ(storedVoxels(v), 0u);
    }
}

using InrImage = TempDir;

// Builds the 256-byte block that writeInr() also writes, but from keys of the test's choosing. The
// opening line takes 14 bytes, so up to 238 bytes of keys fit before the resize would cut them.
std::string inrHeader(const std::string& keys) {
    std::string h = "#INRIMAGE-4#{\n" + keys;
    h.resize(256 - 4, '\n');
    return h + "##}\n";
}

// The bytes ff fe 01 00 serve two cases: as big-endian signed numbers they are -2 and 256, as
// little-endian unsigned ones 65279 and 1. The strings are given explicit lengths because a zero
// byte would otherwise end them.
TEST_F(InrImage, ReadsEachVoxelTypeAndByteOrder) {
    struct Case {
        const char* keys;
        std::string voxels;
        float want[2];
    } cases[] = {
        {"TYPE=float\nPIXSIZE=32 bits\nCPU=decm\n",
         std::string("\0\0\x80\x3f\0\0\0\xc0", 8),
         {1, -2}},
        {"TYPE=float\nPIXSIZE=64 bits\nCPU=sun\n",
         std::string("\x3f\xf8\0\0\0\0\0\0\xc0\0\0\0\0\0\0\0", 16),
         {1.5f, -2}},
        {"TYPE=signed fixed\nPIXSIZE=16 bits\nCPU=sun\n",
         std::string("\xff\xfe\x01\x00", 4),
         {-2, 256}},
        {"TYPE=unsigned fixed\nPIXSIZE=16 bits\nCPU=pc\n",
         std::string("\xff\xfe\x01\x00", 4),
         {65279, 1}},
        {"TYPE=unsigned fixed\nPIXSIZE=8 bits\n", std::string("\xc8\x07", 2), {200, 7}},
        {"TYPE=signed fixed\nPIXSIZE=32 bits\nCPU=decm\n",
         std::string("\xfb\xff\xff\xff\x10\0\0\0", 8),
         {-5, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        std::string path =
            write("v.inr",
                  inrHeader(std::string("XDIM=2\nYDIM=1\nZDIM=1\nVX=0.5\n") + c.keys) + c.voxels);
        Volume v;
        std::string error;
        // Calls the INRIA reader directly, without the choice of format that readVolume() makes,
        // so a failure here lies in that reader.
        ASSERT_TRUE(readInrImage(path.c_str(), &v, &error)) << error;
        ASSERT_EQ(storedVoxels(v), 2u);
        EXPECT_EQ(voxelAt(v, 0), c.want[0]);
        EXPECT_EQ(voxelAt(v, 1), c.want[1]);
        EXPECT_EQ(voxelSpacing(v, 0), 0.5);
        // The header gives VX but not VY, so this checks the default spacing of 1.
        EXPECT_EQ(voxelSpacing(v, 1), 1.0);
    }
}

// Each row breaks one rule of the format. "#NOTANINR" is as long as the nine characters it
// replaces, so that block is still 256 bytes and its opening is all that is wrong. The huge image
// would need 10^15 voxels, which must be refused from the header alone.
TEST_F(InrImage, RefusesBadFilesWithTheirReason) {
    struct Case {
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"", "no complete header"},
        {inrHeader("XDIM=2\nYDIM=2\nZDIM=2\n") + "short", "ends before its 8 voxels"},
        {inrHeader("XDIM=0\nYDIM=2\nZDIM=2\n"), "XDIM, YDIM and ZDIM"},
        {inrHeader("XDIM=100000\nYDIM=100000\nZDIM=100000\n"), "too large"},
        {inrHeader("XDIM=1\nYDIM=1\nZDIM=1\nTYPE=float\nPIXSIZE=16 bits\n"),
         "unsupported voxel type"},
        {inrHeader("XDIM=1\nYDIM=1\nZDIM=1\nVDIM=3\n"), "scalar"},
        {"#NOTANINR" + inrHeader("").substr(9), "does not start with"},
    };
    for (const Case& c : cases) {
        std::string path = write("bad.inr", c.bytes);
        Volume v;
        std::string error;
        EXPECT_FALSE(readInrImage(path.c_str(), &v, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // rfind() with position 0 looks at the start of the string only, so this requires that the
        // message open with the file's path.
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
    }
}

} // namespace

namespace {

using SamplesInTheirFile = TempDir;

// The default options apart from `leaveInFile`, so that the two ways of reading differ in nothing
// else.
ReadOptions leaveInFile() {
    ReadOptions options;
    options.leaveInFile = true;
    return options;
}

// A NIfTI of 16-bit samples, code(x, y, z), standing for sample * slope.
template <typename Code>
std::string writeSampleNifti(const std::string& path, int n[3], float spacing, float slope,
                             const Code& code) {
    // The samples are little-endian, as bytesOf() makes them by default. The tests that expect
    // them to stay in the file therefore rely on a little-endian machine.
    std::string data = niftiHeader({.nx = int16_t(n[0]),
                                    .ny = int16_t(n[1]),
                                    .nz = int16_t(n[2]),
                                    .datatype = 4,
                                    .bitpix = 16,
                                    .spacing = {spacing, spacing, spacing},
                                    .sclSlope = slope});
    data.reserve(data.size() + 2 * size_t(n[0]) * n[1] * n[2]);
    // x runs fastest and z slowest, so a file cut at a slice boundary still holds its first slices
    // whole.
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x)
                data += bytesOf(int16_t(code(x, y, z)));
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The steps of a run up to marching cubes, as the command takes them.
struct Surface {
    // Kept together so that two runs can be compared stage by stage: when the meshes differ, the
    // first of these fields to differ tells which step went wrong.
    IsoChoice iso;
    bool capped = false;
    float borderValue = 0;
    ExtractionSteps steps{};
    TriangleMesh mesh;
};

// Takes the volume by value because taking out the table and closing the border both modify it.
// The order matters: the iso-value and lowest value chosen first feed the later steps, the table
// goes before the border is closed, and the question whether the samples were read whole comes
// last, when nothing more will be read.
Surface surfaceOf(Volume v, const IsoRequest& request, bool table, size_t enough) {
    Surface s;
    std::string error;
    EXPECT_TRUE(chooseIso("v", v, request, &s.iso, &error)) << error;
    if (table) removeFurniture(&v, s.iso.iso, float(s.iso.lo), s.iso.hounsfield);
    s.capped = closeAtBorder(&v, s.iso.iso, float(s.iso.lo));
    s.borderValue = v.borderValue;
    s.steps = chooseExtractionSteps(v, s.iso.iso, enough);
    s.mesh = extractIsosurface(v, s.iso.iso, {}, s.steps);
    EXPECT_TRUE(samplesReadWhole(v, &error)) << error;
    return s;
}

// Samples left in their file, read a plane at a time by each step, give what the same samples
// read into memory give, bit for bit: the range, the cap and its background, the grid, every
// point and triangle. A head CT cut by the field of view, on every voxel and on a coarser grid;
// one large enough for two threads and two slabs; a negative slope, whose background is the
// greatest sample; a surface that stays inside; and a CT's skin with a table to take out.
TEST_F(SamplesInTheirFile, GiveTheSurfaceOfTheSamplesInMemory) {
    struct Case {
        const char* name;
        int n[3];
        float spacing, slope;
        IsoRequest iso;
        // `table` asks for the furniture step as well as putting a slab in the data; `cut` moves
        // the shell to the grid's bottom and is also the expected answer on whether a cap was
        // needed.
        bool table, cut;
        // Passed on to chooseExtractionSteps(). The one row where it is above 0 must end with
        // steps other than 1, 1, 1.
        size_t enough;
        int shift; // added to every value: 1100 leaves no air, as in an MR
    };
    const IsoRequest bone{}, skin{.tissue = Tissue::Skin};
    const Case cases[] = {
        {"cut by the field of view", {40, 36, 30}, 0.5f, 1, bone, false, true, 0, 0},
        {"coarser grid", {40, 36, 30}, 0.45f, 1, bone, false, true, 2000, 0},
        {"two slabs", {160, 160, 168}, 0.5f, 1, bone, false, true, 0, 0},
        {"negative slope", {40, 36, 30}, 0.5f, -1, {.given = true, .iso = -300}, false, true, 0, 0},
        {"inside the field of view", {40, 36, 40}, 0.5f, 1, bone, false, false, 0, 0},
        {"a table to take out", {48, 48, 40}, 1.0f, 1, skin, true, true, 0, 0},
        {"no air: the histogram's iso-value", {40, 36, 30}, 0.5f, 1, bone, false, true, 0, 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A skull-like shell of bone round soft tissue in air, its lower half cut off by the
        // grid's bottom where the case says so; a slab of table under it; -1024 outside the
        // field of view, in a corner. Negated for a negative slope.
        const double r = 0.4 * std::min(c.n[0], c.n[2]), centre = c.cut ? -0.1 : c.n[2] / 2.0;
        // For a grid of 40, 36, 30 the radius is 12 and the centre lies just below slice 0, so
        // about half the shell is in the grid. With 40, 36, 40 and no cut, the radius is 16 round
        // z = 20, which leaves four slices free at the bottom.
        auto code = [&](int x, int y, int z) {
            const double d = std::hypot(x - c.n[0] / 2.0 + 0.3, y - c.n[1] / 2.0 - 0.2, z - centre);
            // Bone varies from voxel to voxel, so a plane or row read from the wrong place changes
            // the surface. With radius 12, voxel (8, 18, 0) is 11.7 from the centre, within the
            // outer 3, and gets 1000 + (296 + 198) % 400 = 1094.
            int hu = d < r - 3 ? 40 : d < r ? 1000 + (x * 37 + y * 11 + z * 5) % 400 : -1000;
            if (c.table && y >= c.n[1] - 4) hu = 200;
            // Comes last so that it overrides the others: the six columns with x + y below 3 are
            // -1024 in each slice, table or not.
            if (x + y < 3) hu = -1024;
            // With slope -1 a value of 1094 is stored as -1094, and the background of -1024 as
            // 1024, the greatest background sample. The shift is not applied on this branch, so a
            // row with a negative slope has to keep it at 0. A shift of 1100 lifts air from -1000
            // to 100.
            return c.slope > 0 ? hu + c.shift : -hu;
        };
        int n[3] = {c.n[0], c.n[1], c.n[2]};
        const std::string path = writeSampleNifti(dir + "/ct.nii", n, c.spacing, c.slope, code);
        Volume inMemory, inFile;
        std::string error;
        ReadNotes notes;
        ASSERT_TRUE(readVolume(path.c_str(), {}, &inMemory, &notes, &error)) << error;
        ASSERT_TRUE(readVolume(path.c_str(), leaveInFile(), &inFile, &notes, &error)) << error;
        // These two checks make sure that the comparison is between two different ways of holding
        // the samples; if both volumes were in memory, the rest would pass and prove nothing.
        ASSERT_FALSE(inMemory.samples.empty());
        ASSERT_TRUE(inFile.sampleFile);
        EXPECT_TRUE(inFile.samples.empty() && inFile.values.empty());
        EXPECT_EQ(storedVoxels(inFile), storedVoxels(inMemory));
        const Surface want = surfaceOf(inMemory, c.iso, c.table, c.enough);
        const Surface got = surfaceOf(inFile, c.iso, c.table, c.enough);
        // Exact comparisons, without a tolerance: both runs see the same 16-bit samples and are to
        // do the same arithmetic on them.
        EXPECT_EQ(got.iso.lo, want.iso.lo);
        EXPECT_EQ(got.iso.hi, want.iso.hi);
        EXPECT_EQ(got.iso.iso, want.iso.iso);
        EXPECT_STREQ(got.iso.from, want.iso.from);
        if (c.shift > 0) {
            EXPECT_STREQ(want.iso.from, "histogram");
        }
        EXPECT_EQ(want.capped, c.cut);
        if (c.enough > 0) {
            EXPECT_NE(want.steps, (ExtractionSteps{1, 1, 1}));
        }
        EXPECT_EQ(got.capped, want.capped);
        EXPECT_EQ(got.borderValue, want.borderValue);
        EXPECT_EQ(got.steps, want.steps);
        // Guards the comparison below, since two empty meshes would also be equal.
        ASSERT_GT(want.mesh.triangles.size(), 100u);
        EXPECT_TRUE(isClosed(want.mesh));
        EXPECT_TRUE(got.mesh.points == want.mesh.points);
        EXPECT_TRUE(got.mesh.triangles == want.mesh.triangles);
    }
}

// Only 16-bit samples in this machine's byte order, uncompressed, stay in their file, from
// NIfTI, MetaImage (in its header's file or beside it) and INRIA alike; the others are read as
// before.
TEST_F(SamplesInTheirFile, OnlyPlainNativeSamplesStayThere) {
    const float spacing[3] = {1, 1, 1};
    // Radius 4 in a grid of 12, so the surface does not reach the border and is closed without a
    // cap.
    const Volume ball = sphereVolume(12, spacing, 4);
    // An INRIA image of 16-bit signed samples (value * 100), little-endian.
    auto inrSamples = [&](const std::string& d) {
        // CPU=decm means little-endian, in agreement with the samples appended below.
        std::string h = "#INRIMAGE-4#{\nXDIM=12\nYDIM=12\nZDIM=12\nVX=1\nVY=1\nVZ=1\n"
                        "TYPE=signed fixed\nPIXSIZE=16 bits\nCPU=decm\n";
        h.resize(256 - 4, '\n');
        std::ofstream(d + "/v.inr", std::ios::binary) << h << "##}\n"
                                                      << voxelBytes(ball, true, false);
        return d + "/v.inr";
    };
    using Writer = std::function<std::string(const std::string&)>;
    auto nifti = [&](std::string file, NiftiLayout l) -> Writer {
        // `file` and `l` are captured by value because the returned function outlives this call.
        // `ball` is captured by reference and lives until the end of the test.
        return [&, file, l](const std::string& d) { return writeNifti(d + "/" + file, ball, l); };
    };
    auto meta = [&](MetaLayout l) -> Writer {
        return [&, l](const std::string& d) { return writeMeta(d, ball, l); };
    };
    // `stays` is the expected answer for a read with leaveInFile(). That option is a request: for
    // the rows marked false the read must still succeed, with the samples brought into memory.
    struct Case {
        const char* name;
        Writer write;
        bool stays;
    } cases[] = {
        {"NIfTI, little-endian samples", nifti("v.nii", {true, false, false}), true},
        {"NIfTI, big-endian samples", nifti("v.nii", {true, true, false}), false},
        {"NIfTI, floats", nifti("v.nii", {false, false, false}), false},
        {"NIfTI, compressed samples", nifti("v.nii.gz", {true, false, true}), false},
        {"MetaImage, samples in its file", meta({false, false, false}), true},
        {"MetaImage, samples beside it", meta({true, false, false}), true},
        {"MetaImage, big-endian samples", meta({true, true, false}), false},
        {"MetaImage, compressed samples", meta({false, false, true}), false},
        {"INRIA, samples", inrSamples, true},
        {"INRIA, big-endian floats", [&](const std::string& d) { return writeInr(d, ball); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases write the same file names, and a detached header has a second file beside
        // it, so each starts from an empty folder.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const std::string path = c.write(dir);
        Volume left, read;
        std::string error;
        ReadNotes notes;
        ASSERT_TRUE(readVolume(path.c_str(), leaveInFile(), &left, &notes, &error)) << error;
        ASSERT_TRUE(readVolume(path.c_str(), {}, &read, &notes, &error)) << error;
        EXPECT_EQ(bool(left.sampleFile), c.stays);
        EXPECT_EQ(storedVoxels(left), ball.values.size());
        // The surfaces are compared with each other and not with the ball's, because the MetaImage
        // and 16-bit INRIA files hold hundredfold values.
        const TriangleMesh fromFile = extractIsosurface(left, 0),
                           fromMemory = extractIsosurface(read, 0);
        EXPECT_TRUE(isClosed(fromFile));
        EXPECT_TRUE(fromFile.points == fromMemory.points);
        EXPECT_TRUE(fromFile.triangles == fromMemory.triangles);
    }
}

// A file cut short after it was opened leaves its steps reading zeros: the run is refused
// with the file's name, never given that surface. Whichever step meets the cut first: the
// range, or taking out the table, which reads the samples into memory.
TEST_F(SamplesInTheirFile, AFileCutShortUnderTheRunIsRefused) {
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "taking out the table" : "the range");
        int n[3] = {32, 32, 32};
        // Bone in the half with x below 16 and air in the other, so the surface crosses every
        // slice, those about to be cut off included.
        const std::string path = writeSampleNifti(
            dir + "/ct.nii", n, 1.0f, 1, [](int x, int, int) { return x < 16 ? 1000 : -1000; });
        Volume v;
        std::string error;
        ReadNotes notes;
        ASSERT_TRUE(readVolume(path.c_str(), leaveInFile(), &v, &notes, &error)) << error;
        // The cut comes after the file was opened and its size accepted. It leaves the header and
        // 16 of the 32 slices: 33120 of 65888 bytes.
        std::filesystem::resize_file(path, 352 + 2 * 32 * 32 * 16);
        IsoChoice iso;
        // This step is expected to succeed although half the samples are gone. A failed read is
        // remembered with the volume rather than reported by the step that met it.
        ASSERT_TRUE(chooseIso(path, v, {.given = true, .iso = 300}, &iso, &error)) << error;
        if (table) removeFurniture(&v, iso.iso, float(iso.lo), true);
        closeAtBorder(&v, iso.iso, float(iso.lo));
        extractIsosurface(v, iso.iso);
        // The one place where the cut shows, so a caller has to ask after its last step and before
        // it uses the mesh. The mesh made above is dropped unexamined.
        ASSERT_FALSE(samplesReadWhole(v, &error));
        EXPECT_NE(error.find(path + ": its voxels could not be read again"), std::string::npos)
            << error;
    }
}

} // namespace
