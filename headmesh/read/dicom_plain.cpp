// The pixels of an uncompressed little-endian image read straight from its file: one read of
// the bytes, where the child would read the file again, decode it with GDCM and send every
// pixel through its pipe. What the child said is only a guide: the Pixel Data element must be
// found in the open file, with the length the header record gives, inside the file's size;
// where it is not, the child decodes the image as it does every other.

#include "headmesh/read/dicom.h"
#include "headmesh/read/files.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Elements that some writers put after the pixels (data set trailing padding, a digital
// signature) are searched through for this many bytes before the child is asked instead.
constexpr uint64_t kTrailingBytes = 64 * 1024;

uint32_t little32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether the element at `p` is Pixel Data of `length` bytes, in the transfer syntax's form.
bool isPixelData(const unsigned char* p, bool explicitVr, uint64_t length) {
    static const unsigned char tag[4] = {0xe0, 0x7f, 0x10, 0x00};
    if (std::memcmp(p, tag, 4) != 0) return false;
    if (!explicitVr) return little32(p + 4) == length;
    const bool vr = (p[4] == 'O' && (p[5] == 'W' || p[5] == 'B')) && p[6] == 0 && p[7] == 0;
    return vr && little32(p + 8) == length;
}

// Where the Pixel Data value of `length` bytes begins, searched back from the file's end;
// 0 when it is not there. An element that the file ends inside (a copy cut short, which
// GDCM would fill with zeros) sets *missing to the bytes it lacks.
uint64_t findPixelValue(int fd, uint64_t fileSize, bool explicitVr, uint64_t length,
                        uint64_t* missing) {
    const uint64_t head = explicitVr ? 12 : 8;
    if (fileSize < head) return 0;
    unsigned char element[12];
    // Where it lies in nearly every file: with nothing after it.
    if (length <= fileSize - head) {
        const uint64_t at = fileSize - length - head;
        if (readAt(fd, element, head, at) && isPixelData(element, explicitVr, length))
            return at + head;
    }
    // Else from the last place it could start back to kTrailingBytes before the first.
    const uint64_t latest = fileSize - head;
    const uint64_t earliest = length <= latest ? latest - length : 0;
    const uint64_t first = earliest > kTrailingBytes ? earliest - kTrailingBytes : 0;
    std::vector<unsigned char> window(size_t(latest - first + head));
    if (!readAt(fd, window.data(), window.size(), first)) return 0;
    for (uint64_t at = latest + 1; at-- > first;) {
        if (!isPixelData(&window[size_t(at - first)], explicitVr, length)) continue;
        if (at + head + length <= fileSize) return at + head;
        *missing = at + head + length - fileSize;
        return 0;
    }
    return 0;
}

// Clears the bits above Bits Stored, and extends the sign of a signed sample from there, as
// GDCM's decoder does (it reads a sample's value from its lowest bits, whatever High Bit says):
// old scanners kept overlays in the bits a 12-bit CT leaves unused.
template <typename Unsigned>
void clearUnusedBits(unsigned char* samples, size_t n, int stored, bool sign) {
    const Unsigned mask = Unsigned((1u << stored) - 1), signBit = Unsigned(1u << (stored - 1));
    for (size_t i = 0; i < n; ++i) {
        Unsigned v;
        std::memcpy(&v, samples + i * sizeof v, sizeof v);
        v &= mask;
        if (sign && (v & signBit)) v |= Unsigned(~mask);
        std::memcpy(samples + i * sizeof v, &v, sizeof v);
    }
}

} // namespace

int openPlainPixels(const std::string& path, const PlainLayout& layout, uint64_t pixelBytes,
                    size_t samples, uint64_t* offset, std::string* damage) {
    // The samples are handed on in this machine's byte order, as the child gives them.
    if constexpr (std::endian::native != std::endian::little) return -1;
    if (!layout.plain || (layout.bitsAllocated != 8 && layout.bitsAllocated != 16) ||
        layout.bitsStored < 1 || layout.bitsStored > layout.bitsAllocated)
        return -1;
    if (pixelBytes < uint64_t(samples) * uint64_t(layout.bitsAllocated / 8)) return -1;
    uint64_t size = 0;
    std::string unused;
    FileDescriptor file(openRegularFile(path.c_str(), &size, &unused));
    if (file.get() < 0) return -1;
    uint64_t missing = 0;
    *offset = findPixelValue(file.get(), size, layout.explicitVr, pixelBytes, &missing);
    if (missing > 0 && damage)
        *damage = "the file ends " + std::to_string(missing) + " bytes before its " +
                  std::to_string(pixelBytes) + " bytes of pixels do: it was cut short";
    if (*offset == 0) return -1;
    return file.release();
}

void clearUnusedBits(const PlainLayout& layout, size_t samples, unsigned char* pixels) {
    if (layout.bitsStored >= layout.bitsAllocated) return;
    if (layout.bitsAllocated == 16)
        clearUnusedBits<uint16_t>(pixels, samples, layout.bitsStored, layout.isSigned);
    else
        clearUnusedBits<uint8_t>(pixels, samples, layout.bitsStored, layout.isSigned);
}

bool clearedAlready(const PlainLayout& layout, size_t samples, const unsigned char* pixels) {
    if (layout.bitsStored >= layout.bitsAllocated) return true;
    if (layout.bitsAllocated != 16 || layout.bitsStored < 1) return false;
    const uint16_t mask = uint16_t((1u << layout.bitsStored) - 1);
    const uint16_t signBit = uint16_t(1u << (layout.bitsStored - 1));
    bool same = true;
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        std::memcpy(&v, pixels + 2 * i, 2);
        const bool negative = layout.isSigned && (v & signBit);
        same &= (v & uint16_t(~mask)) == (negative ? uint16_t(~mask) : 0);
    }
    return same;
}

bool readsAsStored(const PlainLayout& layout, size_t samples, const int16_t* pixels,
                   std::pair<int16_t, int16_t>* range) {
    // By value, in a loop the compiler vectorises.
    int16_t least = range->first, most = range->second;
    for (size_t i = 0; i < samples; ++i)
        least = std::min(least, pixels[i]), most = std::max(most, pixels[i]);
    *range = {least, most};
    return (layout.isSigned || least >= 0) &&
           clearedAlready(layout, samples, reinterpret_cast<const unsigned char*>(pixels));
}

bool readPlainPixels(const std::string& path, const PlainLayout& layout, uint64_t pixelBytes,
                     size_t samples, unsigned char* out, std::string* damage) {
    uint64_t at = 0;
    const FileDescriptor file(openPlainPixels(path, layout, pixelBytes, samples, &at, damage));
    if (file.get() < 0 ||
        !readAt(file.get(), out, uint64_t(samples) * uint64_t(layout.bitsAllocated / 8), at))
        return false;
    clearUnusedBits(layout, samples, out);
    return true;
}
