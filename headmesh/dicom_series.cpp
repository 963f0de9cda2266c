// DICOM folders as scanners export a study: the files are sorted into series, one series is
// chosen, its slices ordered along their normal and checked for an even, complete stack, and
// their pixels decoded through GDCM (which also reads the compressed transfer syntaxes).

#include "headmesh/voxels.h"
#include "mesh/huge_pages.h"

#include <gdcmImageReader.h>
#include <gdcmScanner.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// The Scanner holds values only for tags given to it with AddTag, so a tag added here must also
// join the list in readDicomSeries before value() can return it.
const gdcm::Tag kSeriesUid(0x0020, 0x000e), kSeriesNumber(0x0020, 0x0011),
    kSeriesDescription(0x0008, 0x103e), kPosition(0x0020, 0x0032), kOrientation(0x0020, 0x0037),
    kPixelSpacing(0x0028, 0x0030), kRows(0x0028, 0x0010), kColumns(0x0028, 0x0011),
    kImageType(0x0008, 0x0008), kFrames(0x0028, 0x0008);

// A folder this large is not a study.
constexpr size_t kMaxFiles = 200000;

// One file's place in space. readDicomSeries fills everything except along, which sortSlices
// computes once the stack's orientation is known.
struct Slice {
    std::string file;
    // Image Position (Patient) in millimetres: x, y and z of the centre of the first pixel.
    double position[3];
    double along = 0; // position along the slice normal
    // Pixel Spacing in the order DICOM writes it, between rows first and between columns second;
    // orderSlices swaps them when it builds the axes.
    double spacing[2];
};

// Slices of one series with one orientation and one matrix size.
struct Stack {
    // The number is kept as text and compared as text with the series asked for; both it and the
    // description come from the first file that opened the stack.
    std::string uid, number, description;
    // Direction cosines: elements 0 to 2 point along a row, 3 to 5 down a column. They are the
    // first file's values, and later files join if each component is within 1e-4.
    double orientation[6];
    int rows = 0, columns = 0;
    std::vector<Slice> slices;
};

// Exactly `count` numbers separated by backslashes, as DICOM's DS values are written.
bool parseValues(const char* text, int count, double* out) {
    // A file without the tag gives a null pointer, which counts as a failed parse.
    if (!text) return false;
    const char* p = text;
    const char* end = text + std::strlen(text);
    for (int i = 0; i < count; ++i) {
        while (p < end && *p == ' ')
            ++p;
        // from_chars accepts neither a leading space nor a plus sign, both of which DS values may
        // carry, so they are stepped over by hand.
        if (p < end && *p == '+') ++p;
        auto r = std::from_chars(p, end, out[i]);
        // from_chars also reads "inf" and "nan", so the finite test is needed to keep them out of
        // the geometry. On failure the values before this one have already been written to out, so
        // a caller must not use it.
        if (r.ec != std::errc() || !std::isfinite(out[i])) return false;
        p = r.ptr;
        while (p < end && *p == ' ')
            ++p;
        if (i + 1 < count) {
            // A backslash is required between values but not after the last: with a count of 3,
            // "1\2" fails at i = 1, where the text has ended.
            if (p == end || *p != '\\') return false;
            ++p;
        }
    }
    return true;
}

std::string value(const gdcm::Scanner& scanner, const std::string& file, gdcm::Tag tag) {
    // An absent tag and an empty one both come back as the empty string, so callers test only for
    // that.
    const char* v = scanner.GetValue(file.c_str(), tag);
    return v ? trim(v) : "";
}

std::string format(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

std::string position(const double p[3]) {
    char text[96];
    std::snprintf(text, sizeof text, "(%g, %g, %g)", p[0], p[1], p[2]);
    return text;
}

std::string describe(const Stack& s) {
    // Gives, for example, series 4 "Head": 120 slices of 512 x 512, with columns before rows. A
    // series without a number shows as "?". The text heads both error messages and notes.
    std::string text = "series " + (s.number.empty() ? std::string("?") : s.number);
    if (!s.description.empty()) text += " \"" + s.description + "\"";
    text += ": " + std::to_string(s.slices.size()) +
            (s.slices.size() == 1 ? " slice of " : " slices of ") + std::to_string(s.columns) +
            " x " + std::to_string(s.rows);
    return text;
}

// GDCM's scalar types as voxel types; false for the rest.
bool voxelTypeOf(gdcm::PixelFormat::ScalarType scalar, VoxelType* type) {
    // The three fields are the size in bytes, whether it is floating point, and whether it is
    // signed, as the rows show. Types outside the table, such as GDCM's 12-bit ones, return false
    // and the caller refuses the slice.
    static const std::map<gdcm::PixelFormat::ScalarType, VoxelType> types = {
        {gdcm::PixelFormat::UINT8, {1, false, false}},
        {gdcm::PixelFormat::INT8, {1, false, true}},
        {gdcm::PixelFormat::UINT16, {2, false, false}},
        {gdcm::PixelFormat::INT16, {2, false, true}},
        {gdcm::PixelFormat::UINT32, {4, false, false}},
        {gdcm::PixelFormat::INT32, {4, false, true}},
        {gdcm::PixelFormat::FLOAT32, {4, true, true}},
        {gdcm::PixelFormat::FLOAT64, {8, true, true}}};
    auto it = types.find(scalar);
    if (it == types.end()) return false;
    *type = it->second;
    return true;
}

std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Sorts the slices along the normal of their orientation, and checks that no two share a
// position and that all have the same pixel spacing.
bool sortSlices(const char* folder, const std::string& name, Stack* s, std::string* error) {
    const double* o = s->orientation;
    // The cross product of the row and column directions. For an axial slice with orientation
    // 1,0,0,0,1,0 it is (0, 0, 1), so slices are ordered by rising z.
    const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                              o[0] * o[4] - o[1] * o[3]};
    for (Slice& slice : s->slices)
        slice.along = slice.position[0] * normal[0] + slice.position[1] * normal[1] +
                      slice.position[2] * normal[2];
    auto& slices = s->slices;
    std::sort(slices.begin(), slices.end(),
              [](const Slice& a, const Slice& b) { return a.along < b.along; });
    // After the sort, slices at the same place are neighbours, so comparing each with the one
    // before finds every duplicate.
    for (size_t k = 1; k < slices.size(); ++k) {
        const Slice &a = slices[k - 1], &b = slices[k];
        // Refusing steps under 0.001 mm also guarantees that the typical gap in checkEvenSteps is
        // above zero, which it divides by.
        if (b.along - a.along < 1e-3)
            return failWith(error, folder,
                            name + ": duplicate positions: " + fileName(a.file) + " and " +
                                fileName(b.file) + " are both at " + position(a.position));
        // Spacing is compared with the first slice, not the previous one, so small differences
        // cannot add up along the stack. The tolerance is relative: 0.00005 mm for a spacing of
        // 0.5 mm.
        if (std::fabs(b.spacing[0] - slices[0].spacing[0]) > 1e-4 * slices[0].spacing[0] ||
            std::fabs(b.spacing[1] - slices[0].spacing[1]) > 1e-4 * slices[0].spacing[1])
            return failWith(error, folder,
                            name + ": mixed pixel spacing: " + fileName(slices[0].file) + " has " +
                                format(slices[0].spacing[0]) + " x " +
                                format(slices[0].spacing[1]) + " mm, " + fileName(b.file) +
                                " has " + format(b.spacing[0]) + " x " + format(b.spacing[1]) +
                                " mm");
    }
    return true;
}

// Checks that sorted slices are evenly spaced on one line; *step gets the step between them.
bool checkEvenSteps(const char* folder, const std::string& name, const std::vector<Slice>& slices,
                    double step[3], std::string* error) {
    // The step is the vector between consecutive positions, not the normal: a gantry tilt then
    // becomes the shear that it is, whatever the tags say.
    const size_t n = slices.size();
    // Needs at least two slices, or this divides by zero; readDicomSeries refuses a single image
    // before it gets here. Using the two ends averages out rounding in the individual positions.
    for (int a = 0; a < 3; ++a)
        step[a] = (slices[n - 1].position[a] - slices[0].position[a]) / double(n - 1);
    std::vector<double> gaps;
    for (size_t k = 1; k < n; ++k)
        gaps.push_back(slices[k].along - slices[k - 1].along);
    std::vector<double> sorted = gaps;
    // The median, so that a few wide gaps do not shift what counts as normal. Gaps of 1, 1, 2 and
    // 1 mm give 1, where the mean would give 1.25. A copy is used because nth_element reorders,
    // and gaps must stay matched to its slices.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    // A fixed part for rounded positions plus one percent of the step: 0.02 mm for 1 mm slices,
    // 0.06 mm for 5 mm slices.
    const double tolerance = 0.01 + 0.01 * typical;
    for (size_t k = 1; k < n; ++k) {
        const Slice &a = slices[k - 1], &b = slices[k];
        const double gap = gaps[k - 1];
        if (std::fabs(gap - typical) <= tolerance) continue;
        // How many slices would fit in the extra space: a gap of 3 mm where 1 mm is typical gives
        // 2. A gap of 2.5 mm gives 1.5, which is not near a whole number and is reported as uneven
        // instead.
        const double missing = gap / typical - 1;
        if (std::fabs(missing - std::round(missing)) < 0.1 && std::round(missing) >= 1)
            return failWith(
                error, folder,
                name + ": " +
                    (std::round(missing) == 1
                         ? std::string("a slice is missing")
                         : std::to_string(int(std::round(missing))) + " slices are missing") +
                    " between " + fileName(a.file) + " at " + position(a.position) + " and " +
                    fileName(b.file) + " at " + position(b.position) + " (a step of " +
                    format(gap) + " mm where the others are " + format(typical) + " mm)");
        return failWith(error, folder,
                        name + ": uneven steps between slices: " + format(gap) + " mm between " +
                            fileName(a.file) + " at " + position(a.position) + " and " +
                            fileName(b.file) + " at " + position(b.position) +
                            ", where the others are " + format(typical) + " mm");
    }
    // Every position must lie on the line through the first and last: no slice drifts sideways.
    for (size_t k = 1; k + 1 < n; ++k)
        for (int c = 0; c < 3; ++c)
            if (std::fabs(slices[k].position[c] - (slices[0].position[c] + double(k) * step[c])) >
                tolerance)
                return failWith(
                    error, folder,
                    name + ": uneven steps between slices: " + fileName(slices[k].file) +
                        " is at " + position(slices[k].position) + ", off the line from " +
                        position(slices[0].position) + " to " + position(slices[n - 1].position));
    return true;
}

// Orders the slices along their normal and checks that they form one even stack; fills the
// volume's geometry from them.
bool orderSlices(const char* folder, Stack* s, Volume* v, std::string* error) {
    const std::string name = describe(*s);
    double step[3];
    // The order matters: checkEvenSteps reads the along values and the sorted order that
    // sortSlices leaves behind.
    if (!sortSlices(folder, name, s, error) ||
        !checkEvenSteps(folder, name, s->slices, step, error))
        return false;
    // Pixel Spacing is the spacing between rows, then between columns.
    const Slice& first = s->slices[0];
    const double* o = s->orientation;
    const double rowSpacing = first.spacing[0], columnSpacing = first.spacing[1];
    for (int c = 0; c < 3; ++c) {
        v->origin[c] = first.position[c];
        // Moving one voxel in x goes to the next column, so the row direction is scaled by the
        // column spacing. With Pixel Spacing 0.5\0.7, axis 0 is 0.7 mm long and axis 1 is 0.5 mm.
        v->axes[0][c] = o[c] * columnSpacing;
        v->axes[1][c] = o[3 + c] * rowSpacing;
        v->axes[2][c] = step[c];
    }
    return true;
}

} // namespace

// Works in stages, each refusing with a message: list the files, scan their headers, group them
// into stacks, choose one, check its geometry, and only then decode pixels. The result is built in
// a local Volume and moved out at the end, so a failure leaves the caller's volume untouched.
bool readDicomSeries(const char* folder, const ReadOptions& options, Volume* volume,
                     ReadNotes* notes, std::string* error) {
    // GDCM reports to standard error on its own; the user hears from us instead.
    gdcm::Trace::WarningOff();
    // These switches are global to GDCM in the process and are not turned back on afterwards.
    gdcm::Trace::ErrorOff();
    gdcm::Trace::DebugOff();

    // Regular files only, at any depth: a FIFO or device in the folder would block or never end.
    std::vector<std::string> files;
    // The error_code forms keep the walk from throwing. An error ends the loop and is reported
    // below, so a partly listed folder is not taken for a whole study; subfolders without read
    // permission are skipped.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A separate code, so an entry whose type cannot be read is passed over without ending the
        // walk.
        std::error_code kind;
        if (it->is_regular_file(kind)) files.push_back(it->path().string());
        if (files.size() > kMaxFiles)
            return failWith(error, folder,
                            "holds more than " + std::to_string(kMaxFiles) + " files");
    }
    if (ec) return failWith(error, folder, "cannot read the folder: " + ec.message());
    if (files.empty()) return failWith(error, folder, "the folder holds no files");
    // Directory order is unspecified. Sorting makes the stacks' order, and so the choice between
    // equally long ones, the same on each run.
    std::sort(files.begin(), files.end());

    gdcm::Scanner scanner;
    for (gdcm::Tag tag : {kSeriesUid, kSeriesNumber, kSeriesDescription, kPosition, kOrientation,
                          kPixelSpacing, kRows, kColumns, kImageType, kFrames})
        scanner.AddTag(tag);
    if (!scanner.Scan(files))
        return failWith(error, folder, "cannot scan the folder's files for DICOM headers");

    // Series, then orientation and matrix size within each.
    std::vector<Stack> stacks;
    size_t dicomFiles = 0, localizers = 0, unplaced = 0, multiFrame = 0;
    for (const std::string& file : files) {
        if (!scanner.IsKey(file.c_str())) continue; // not DICOM
        ++dicomFiles;
        // Image Type holds several values in one string, such as ORIGINAL\PRIMARY\LOCALIZER, hence
        // a search and not a comparison.
        if (value(scanner, file, kImageType).find("LOCALIZER") != std::string::npos) {
            ++localizers;
            continue;
        }
        std::string frames = value(scanner, file, kFrames);
        // A Slice stands for one position per file, so a file with several frames is counted and
        // left out. No Number of Frames means a single frame.
        if (!frames.empty() && frames != "1") {
            ++multiFrame;
            continue;
        }
        Slice slice;
        slice.file = file;
        double orientation[6];
        int rows = 0, columns = 0;
        const std::string r = value(scanner, file, kRows), c = value(scanner, file, kColumns);
        // The result is not tested here: text that is missing or not a number leaves the size at
        // 0, which the test for less than 1 below catches.
        std::from_chars(r.data(), r.data() + r.size(), rows);
        std::from_chars(c.data(), c.data() + c.size(), columns);
        if (!parseValues(scanner.GetValue(file.c_str(), kPosition), 3, slice.position) ||
            !parseValues(scanner.GetValue(file.c_str(), kOrientation), 6, orientation) ||
            rows < 1 || columns < 1) {
            ++unplaced;
            continue;
        }
        if (!parseValues(scanner.GetValue(file.c_str(), kPixelSpacing), 2, slice.spacing) ||
            !(slice.spacing[0] > 0) || !(slice.spacing[1] > 0))
            slice.spacing[0] = slice.spacing[1] = 1;
        const std::string uid = value(scanner, file, kSeriesUid);
        auto same = [&](const Stack& s) {
            if (s.uid != uid || s.rows != rows || s.columns != columns) return false;
            for (int i = 0; i < 6; ++i)
                if (std::fabs(s.orientation[i] - orientation[i]) > 1e-4) return false;
            return true;
        };
        auto it = std::find_if(stacks.begin(), stacks.end(), same);
        if (it == stacks.end()) {
            Stack s;
            s.uid = uid;
            s.number = value(scanner, file, kSeriesNumber);
            s.description = value(scanner, file, kSeriesDescription);
            std::copy(orientation, orientation + 6, s.orientation);
            s.rows = rows, s.columns = columns;
            stacks.push_back(std::move(s));
            // push_back may have moved the vector's storage, so the iterator has to be taken
            // again.
            it = stacks.end() - 1;
        }
        it->slices.push_back(slice);
    }
    if (stacks.empty()) {
        std::string found = std::to_string(files.size()) + " files, " + std::to_string(dicomFiles) +
                            " of them DICOM";
        if (localizers) found += ", " + std::to_string(localizers) + " localizers";
        if (multiFrame) found += ", " + std::to_string(multiFrame) + " multi-frame (not read)";
        if (unplaced) found += ", " + std::to_string(unplaced) + " without position or size";
        return failWith(error, folder,
                        "not a DICOM series: no slices with Image Position and Orientation "
                        "(Patient) (found " +
                            found + ")");
    }

    // The series asked for, or the one with the most slices.
    std::vector<size_t> candidates;
    // Several stacks can match one series number or UID, since a series is split by orientation
    // and matrix size; with no series asked for, every stack is a candidate.
    for (size_t i = 0; i < stacks.size(); ++i)
        if (options.series.empty() || stacks[i].number == options.series ||
            stacks[i].uid == options.series)
            candidates.push_back(i);
    if (candidates.empty()) {
        std::string list;
        for (const Stack& s : stacks)
            list += (list.empty() ? "" : "; ") + describe(s);
        return failWith(error, folder, "no series \"" + options.series + "\"; found " + list);
    }
    size_t chosen = candidates[0];
    for (size_t i : candidates)
        if (stacks[i].slices.size() > stacks[chosen].slices.size()) chosen = i;
    Stack& stack = stacks[chosen];
    if (stack.slices.size() < 2)
        return failWith(error, folder, describe(stack) + ": one image cannot form a volume");
    // One series may hold several orientations (a localizer), but not several matrix sizes
    // in one orientation.
    for (const Stack& s : stacks)
        if (&s != &stack && s.uid == stack.uid &&
            std::equal(s.orientation, s.orientation + 6, stack.orientation,
                       [](double a, double b) { return std::fabs(a - b) <= 1e-4; }))
            return failWith(error, folder,
                            describe(stack) + ": mixed matrix size: " + fileName(s.slices[0].file) +
                                " is " + std::to_string(s.columns) + " x " +
                                std::to_string(s.rows));

    Volume v;
    if (!orderSlices(folder, &stack, &v, error)) return false;
    v.nx = stack.columns, v.ny = stack.rows, v.nz = int(stack.slices.size());
    uint64_t count = 0;
    // Size and geometry are checked before the voxel array is allocated, so a series that fails
    // costs no large allocation.
    if (!voxelCount(v.nx, v.ny, v.nz, &count))
        return failWith(error, folder, describe(stack) + ": the series is too large");
    if (!checkGeometry(folder, v, error)) return false;

    const double spacing[3] = {voxelSpacing(v, 0), voxelSpacing(v, 1), voxelSpacing(v, 2)};
    notes->push_back("using " + describe(stack) + ", " + format(spacing[0]) + " x " +
                     format(spacing[1]) + " x " + format(spacing[2]) + " mm");
    for (const Stack& s : stacks)
        if (&s != &stack)
            notes->push_back("  also found " + describe(s) +
                             (s.slices.size() < 2 ? " (not a volume)" : ""));
    if (localizers)
        notes->push_back("  also found " + std::to_string(localizers) +
                         (localizers == 1 ? " localizer image" : " localizer images"));

    reserveInHugePages(&v.values, count);
    v.values.resize(count);
    // Widened before multiplying, so the product is not computed in int.
    const size_t plane = size_t(v.nx) * size_t(v.ny);
    std::vector<char> raw;
    // The slices are in sorted order by now, so slice k fills plane k and matches the step in
    // axes[2].
    for (size_t k = 0; k < stack.slices.size(); ++k) {
        const std::string& file = stack.slices[k].file;
        gdcm::ImageReader reader;
        reader.SetFileName(file.c_str());
        if (!reader.Read()) return failWith(error, file, "cannot read the slice's image");
        const gdcm::Image& image = reader.GetImage();
        const unsigned int* dims = image.GetDimensions();
        const gdcm::PixelFormat& format = image.GetPixelFormat();
        if (format.GetSamplesPerPixel() != 1)
            return failWith(error, file, "expected a grey-level image, found colour");
        // GDCM's dimensions start with columns, then rows. A third dimension is accepted only when
        // it is 1, as the plane holds one image.
        if (dims[0] != unsigned(v.nx) || dims[1] != unsigned(v.ny) ||
            (image.GetNumberOfDimensions() == 3 && dims[2] != 1))
            return failWith(error, file, "the image's size differs from its Rows and Columns");
        const size_t need = plane * format.GetPixelSize();
        raw.resize(image.GetBufferLength());
        // convertVoxels is given a whole plane to read, so a shorter buffer is refused: 512 x 512
        // pixels of 2 bytes need 524288. A longer one is accepted and its tail ignored.
        if (raw.size() < need || !image.GetBuffer(raw.data()))
            return failWith(error, file, "cannot decode the pixels");
        float* out = &v.values[k * plane];
        // Stored values become calibrated ones (Hounsfield units in CT) through the rescale.
        const double slope = image.GetSlope(), intercept = image.GetIntercept();
        VoxelType type;
        if (!voxelTypeOf(format.GetScalarType(), &type))
            return failWith(error, file, "unsupported pixel type");
        // GDCM gives the pixels in the machine's byte order.
        convertVoxels(reinterpret_cast<const unsigned char*>(raw.data()), plane, type, slope,
                      intercept, out);
        // The callback is optional and runs after each finished slice, reaching exactly 1 on the
        // last.
        if (options.progress) options.progress(double(k + 1) / double(stack.slices.size()));
    }
    *volume = std::move(v);
    return true;
}
