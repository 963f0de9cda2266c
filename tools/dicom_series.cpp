/*
 * Reads a folder of DICOM slices into one Volume through GDCM. The sorter first orders the files
 * along the slice normal; each slice is then decoded, rescaled and written straight to its place
 * in a value array sized from the first slice. The volume is built in a local and moved to the
 * caller only after the last check, so a failure leaves *volume as it was and describes itself in
 * *error.
 */
#include "tools/isosurface.h"

#include <gdcmDirectory.h>
#include <gdcmIPPSorter.h>
#include <gdcmImageReader.h>

#include <cmath>
#include <cstring>

namespace {

// Returns false so that a caller can report and leave in one statement; error must not be null.
bool fail(std::string* error, const std::string& path, const std::string& what) {
    *error = path + ": " + what;
    return false;
}

// memcpy reads each value because raw is a byte buffer with no alignment promised for T. The
// arithmetic runs in double and is rounded to float once: a stored 1064 with slope 1 and intercept
// -1024 becomes 40. The caller must have checked that raw holds count values.
template <typename T>
void convert(const char* raw, size_t count, double slope, double intercept, float* out) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, raw + i * sizeof(T), sizeof(T));
        out[i] = float(double(value) * slope + intercept);
    }
}

} // namespace

bool readDicomSeries(const char* folder, Volume* volume, std::string* error) {
    gdcm::Directory directory;
    if (directory.Load(folder, false) == 0) return fail(error, folder, "the folder holds no files");
    // Slices in order of their position along the slice normal, with the spacing between them.
    gdcm::IPPSorter sorter;
    sorter.SetComputeZSpacing(true);
    sorter.SetZSpacingTolerance(1e-3);
    if (!sorter.Sort(directory.GetFilenames()) || sorter.GetFilenames().size() < 2)
        return fail(error, folder,
                    "not a DICOM series: expected two or more slices of one orientation with "
                    "Image Position (Patient)");
    const std::vector<std::string>& files = sorter.GetFilenames();
    // Written as a negated comparison so that NaN is refused along with zero and negative spacing.
    if (!(sorter.GetZSpacing() > 0))
        return fail(error, folder, "the slices are not evenly spaced along their normal");
    Volume v;
    v.nz = int(files.size());
    v.spacing[2] = float(sorter.GetZSpacing());
    for (size_t k = 0; k < files.size(); ++k) {
        gdcm::ImageReader reader;
        reader.SetFileName(files[k].c_str());
        if (!reader.Read()) return fail(error, files[k], "cannot read the slice's image");
        const gdcm::Image& image = reader.GetImage();
        const unsigned int* dims = image.GetDimensions();
        const gdcm::PixelFormat& format = image.GetPixelFormat();
        if (image.GetNumberOfDimensions() != 2 || format.GetSamplesPerPixel() != 1)
            return fail(error, files[k], "expected one grey-level 2-D slice");
        // The first slice fixes the grid and the allocation, and the others must match it, since
        // slice k starts at k * nx * ny. The product is taken in 64 bits and may reach 2^31
        // voxels: 2048 x 2048 x 512 is just accepted.
        if (k == 0) {
            if (dims[0] < 1 || dims[1] < 1 ||
                uint64_t(dims[0]) * dims[1] * files.size() > (1ull << 31))
                return fail(error, files[k], "the slice size is not valid");
            v.nx = int(dims[0]);
            v.ny = int(dims[1]);
            v.spacing[0] = float(image.GetSpacing(0));
            v.spacing[1] = float(image.GetSpacing(1));
            v.values.resize(size_t(v.nx) * v.ny * v.nz);
        } else if (int(dims[0]) != v.nx || int(dims[1]) != v.ny) {
            return fail(error, files[k], "the slice's size differs from the first slice's");
        }
        std::vector<char> raw(image.GetBufferLength());
        if (!image.GetBuffer(raw.data())) return fail(error, files[k], "cannot decode the pixels");
        const size_t count = size_t(v.nx) * v.ny;
        float* out = &v.values[k * count];
        // Stored values become calibrated ones (Hounsfield units in CT) through the rescale.
        const double slope = image.GetSlope(), intercept = image.GetIntercept();
        // convert() does not check its range, so a short buffer has to be refused before the
        // switch.
        size_t need = count * format.GetPixelSize();
        if (raw.size() < need)
            return fail(error, files[k], "the slice has fewer pixels than its size");
        switch (format.GetScalarType()) {
        case gdcm::PixelFormat::UINT8:
            convert<uint8_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::INT8:
            convert<int8_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::UINT16:
            convert<uint16_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::INT16:
            convert<int16_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::UINT32:
            convert<uint32_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::INT32:
            convert<int32_t>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::FLOAT32:
            convert<float>(raw.data(), count, slope, intercept, out);
            break;
        case gdcm::PixelFormat::FLOAT64:
            convert<double>(raw.data(), count, slope, intercept, out);
            break;
        default:
            return fail(error, files[k], "unsupported pixel type");
        }
    }
    // Covers z as well as x and y; infinity passes s > 0 and needs the second test.
    for (float s : v.spacing)
        if (!(s > 0) || !std::isfinite(s))
            return fail(error, folder, "the pixel spacing is not positive");
    *volume = std::move(v);
    return true;
}
