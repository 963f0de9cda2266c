// dicom: DICOM deliveries as clinics hand them out, one step a file. Internal to headmesh;
// readDicomSeries and listDicomStacks (read.h) are the way in.
//
//   dicom_input.cpp   what the user gave (a folder, a DICOMDIR, a ZIP, one file) as a list of
//                     items, and the bytes of an archive's entries, with the checks that a
//                     file from outside needs;
//   dicom_header.cpp  the records that a contained child process (contained.h) sends back
//                     of one item;
//   dicom_module.cpp  the loading of the parser module in that child;
//   dicom_parse.cpp   GDCM's parse of one item: the module headmesh-dicom.so, which only the
//                     child loads, so that no other run pays GDCM's start-up (a Siemens
//                     mosaic is split into its slices there);
//   dicom_frames.cpp  an item's frames from its header record, checked and placed;
//   dicom_anatomy.cpp what a frame's images are, for the default choice (anatomy, or why
//                     not), and GE's reverse-polarity rows;
//   dicom_stacks.cpp  frames grouped into stacks, and each stack described;
//   dicom_choice.cpp  the stack read: the one asked for, or the best by default;
//   dicom_slices.cpp  the chosen stack's slices placed: the volume's geometry;
//                     these five are pure, no GDCM, fuzzed in-process, and share the
//                     tolerances of dicom_common.h;
//   dicom_plain.cpp   the pixels of an uncompressed image read straight from its file, where
//                     its header record says they lie plainly;
//   dicom_series.cpp  the whole read, from items to a Volume.
//
// Fallible functions return false with one line in *error, made by failWith.

#pragma once

#include "headmesh/read/read.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Inputs (dicom_input.cpp) ---------------------------------------------------------------

// One file of the delivery: on disk, or an entry of a ZIP archive.
struct DicomItem {
    std::string name;   // as the user knows it: the path within the folder or the archive
    std::string path;   // on disk; empty for an archive's entry
    int64_t entry = -1; // the entry's number in the archive
    uint64_t size = 0;
};

struct DicomInput {
    std::string shown;            // what the user gave, for messages
    std::string archive;          // the ZIP file, when the items are its entries
    std::vector<DicomItem> items; // sorted by name
};

// More files than this are not one delivery.
constexpr size_t kMaxDicomFiles = 200000;
// An entry of an archive is read whole into memory, so its size is bounded, and so is how far
// it may inflate beyond its compressed size once it is large.
constexpr uint64_t kMaxEntryBytes = uint64_t(1) << 30;
constexpr uint64_t kMaxEntryRatio = 200;
constexpr uint64_t kRatioCheckedAbove = uint64_t(64) << 20;

// True when `path` is to be read as a DICOM delivery: a folder, a file named DICOMDIR, a .zip,
// or a file that starts as a DICOM file does (a 128-byte preamble, then "DICM").
bool isDicomInput(const char* path);

// Whether a file that starts with these bytes may be DICOM: "DICM" after a 128-byte
// preamble, or a bare data set (as old exports and some CDs hold) that starts
// with a tag of group 0000, 0002 or 0008 in either byte order. Others (a CD's viewer program,
// its autorun files, a readme) are not handed to the parser at all.
bool mayBeDicom(std::string_view head);
constexpr size_t kDicomHeadBytes = 132;

// Lists the items of `input`: a folder's regular files at any depth (links that lead outside
// it, FIFOs and devices are left out), the folder of a DICOMDIR, a ZIP's entries (refusing
// names that leave the archive, links, and a damaged directory), or one file.
bool findDicomItems(const char* input, DicomInput* out, std::string* error);

// Reads the bytes of the archive's entries in `wanted` (item numbers), in the archive's order,
// handing each to `use`; stops and refuses on damage (a CRC that does not match, an entry that
// inflates beyond its stated size or the bounds above). `use` returns false when the entry is
// refused, with *error set: the walk stops there and fails with that error.
bool readArchiveItems(const DicomInput& input, const std::vector<size_t>& wanted,
                      const std::function<bool(size_t item, std::string&& bytes)>& use,
                      std::string* error);

// Whole archives in memory, for the fuzzer: the same checks as findDicomItems and
// readArchiveItems on `bytes`.
bool checkArchiveBytes(std::string_view bytes, std::string* error);

// ---- Headers (dicom_header.cpp) -------------------------------------------------------------

// The header fields that headmesh uses, as the text GDCM gives (trimmed). For a multi-frame
// image each frame has its own FrameField values, taken from its Per-frame Functional Groups,
// else the Shared ones.
enum HeaderField {
    kSopClass,
    kImageType,
    kModality,
    kStudyUid,
    kStudyDate,
    kStudyDescription,
    kSeriesUid,
    kSeriesNumber,
    kSeriesDescription,
    kEchoNumber,
    kTemporalPosition,
    kAcquisitionNumber,
    kInstanceNumber,
    kRows,
    kColumns,
    kFrames,
    kSamplesPerPixel,
    kBitsAllocated,
    // Only to tell patients apart: never printed or written.
    kPatientId,
    kPatientName,
    // What orders the repeats of one position in a classic 4-D series.
    kAcquisitionTime,
    kDiffusionBValue,
    kDiffusionGradient,
    // What the images are, for the default choice (dicom_anatomy.cpp): MR Acquisition Type,
    // Scanning Sequence, Sequence Variant, Sequence Name, Pulse Sequence Name (Enhanced),
    // Repetition, Echo and Inversion Time, Acquisition Contrast (Enhanced), and GE's internal
    // pulse sequence name (0019,109C).
    kMrAcquisitionType,
    kScanningSequence,
    kSequenceVariant,
    kSequenceName,
    kPulseSequenceName,
    kRepetitionTime,
    kEchoTimeField,
    kInversionTime,
    kAcquisitionContrast,
    kGePulseSequence,
    // GE's user data 12 (0019,10B3): which volumes of a reverse-polarity EPI are stored with
    // their rows reversed.
    kGeUserData12,
    // What an Enhanced file's Dimension Index Values mean: one "PPPPPPPP GGGGGGGG label"
    // (the hexadecimal tag each index points to, the functional group that holds it, the
    // Dimension Description Label) per dimension, separated by kDimensionSeparator.
    kDimensions,
    // With the ID and name above, what a path must not give away (Identity, types.h).
    kPatientBirthDate,
    kHeaderFieldCount
};
enum FrameField {
    kPosition,
    kOrientation,
    kPixelSpacing,
    kRescaleSlope,
    kRescaleIntercept,
    kStackId,
    kInStackPosition,
    kTemporalIndex,
    kEchoTime,
    // What may tell apart frames at one position: their Frame Type and Complex Image
    // Component, their Dimension Index Values, and the value each dimension points to,
    // separated by kDimensionSeparator.
    kFrameType,
    kComplexComponent,
    kDimensionValues,
    // The frame's Echo Number, where a vendor states it in a private group (Philips).
    kFrameEchoNumber,
    kDimensionPointed,
    kFrameFieldCount
};
constexpr char kDimensionSeparator = '\x1f';

// How an uncompressed little-endian image on disk stores its one frame of grey pixels, so that
// headmesh can read them from the file itself instead of through the child (dicom_plain.cpp).
// `plain` false: the child decodes them.
struct PlainLayout {
    bool plain = false;
    bool explicitVr = false; // the transfer syntax: Explicit or Implicit VR Little Endian
    int bitsAllocated = 0, bitsStored = 0, highBit = 0;
    bool isSigned = false;
    double slope = 1, intercept = 0; // the rescale as GDCM's image reader gives it
};

struct DicomHeader {
    bool parsed = false;     // false: GDCM could not read it as DICOM
    bool compressed = false; // encapsulated or deflated: the pixel bytes are not counted
    uint64_t pixelBytes = 0; // the length of the Pixel Data value, when not compressed
    bool hasPixels = false;
    // A Siemens mosaic, split: its frames are the slices of its tiles, each placed, and its
    // Rows and Columns a slice's; its pixels come back split likewise.
    bool mosaic = false;
    std::array<std::string, kHeaderFieldCount> fields;
    // One entry for a single-frame image (its top-level fields), one per frame otherwise.
    std::vector<std::array<std::string, kFrameFieldCount>> frames;
    bool multiFrame = false; // frames came from functional groups
    PlainLayout layout;
};

std::string encodeHeader(const DicomHeader& header);
bool decodeHeader(std::string_view bytes, DicomHeader* header);

// The decoded pixels of one item, as GDCM gives them in the machine's byte order. After
// decodePixels, `view` points into the answer it was given; the child fills `bytes`.
struct DicomPixels {
    bool ok = false;
    std::string problem;
    int scalarType = 0; // a kScalar code; 0 for one headmesh does not read
    int samples = 0;
    uint32_t columns = 0, rows = 0, frames = 0;
    double slope = 1, intercept = 0;
    std::string bytes;
    std::string_view view;
};

std::string encodePixels(const DicomPixels& pixels);
bool decodePixels(std::string_view bytes, DicomPixels* pixels);

// The child's side: a request names an item (a path, or bytes) and whether its header ('H')
// or its pixels ('P') are wanted; the answer is encodeHeader's or encodePixels's, made by the
// parser module, which answerDicomRequest loads on its first call (an empty answer when it
// cannot be found).
std::string headerRequest(const DicomItem& item, const std::string& bytes);
std::string pixelsRequest(const DicomItem& item, const std::string& bytes);
bool decodeRequest(const std::string& request, char* kind, std::string* path, std::string* bytes);
std::string answerDicomRequest(const std::string& request);
// False, with the reason, when no parser module can be found for answerDicomRequest to load.
bool dicomParserFound(std::string* error);

// The module's file name, and the token that it and this program must share: the records
// between them change with the program.
constexpr const char* kDicomModuleName = "headmesh-dicom.so";
constexpr const char* kDicomToken = "headmesh-dicom " HEADMESH_MODULE_VERSION " records 6";

// The pixel types that the records name.
enum ScalarCode {
    kScalarU8 = 1,
    kScalarI8,
    kScalarU16,
    kScalarI16,
    kScalarU32,
    kScalarI32,
    kScalarF32,
    kScalarF64
};

// ---- Plain pixels (dicom_plain.cpp) -------------------------------------------------------

// The `samples` pixels of the file at `path`, whose header record gave `layout` and a Pixel
// Data value of `pixelBytes`, into `out` (room for samples * bitsAllocated / 8 bytes) in this
// machine's byte order, with the bits above Bits Stored cleared (or the sign extended) as
// GDCM's decoder does. False when they are not where the record says, or not plain: the
// child is then asked for them; or when the file ends inside them, with *damage saying so
// (GDCM would fill what is missing with zeros, a silent hole in the scan).
bool readPlainPixels(const std::string& path, const PlainLayout& layout, uint64_t pixelBytes,
                     size_t samples, unsigned char* out, std::string* damage);
// The same file opened, its descriptor given to the caller, with *offset where the samples
// begin, as they are stored (clearUnusedBits makes them what readPlainPixels gives); -1 when
// they are not where the record says, with *damage as above.
int openPlainPixels(const std::string& path, const PlainLayout& layout, uint64_t pixelBytes,
                    size_t samples, uint64_t* offset, std::string* damage);
void clearUnusedBits(const PlainLayout& layout, size_t samples, unsigned char* pixels);
// Whether clearUnusedBits would leave these pixels as they are.
bool clearedAlready(const PlainLayout& layout, size_t samples, const unsigned char* pixels);
// Whether 16-bit pixels as stored are already the signed samples that readPlainPixels would
// give (nothing above Bits Stored, unsigned ones within 32767); *range is widened to take in
// their least and greatest.
bool readsAsStored(const PlainLayout& layout, size_t samples, const int16_t* pixels,
                   std::pair<int16_t, int16_t>* range);

// The voxel type of a ScalarCode; false for the rest.
struct VoxelType;
bool voxelTypeOfScalar(int scalarType, VoxelType* type);

// ---- Stacks (dicom_frames, _stacks, _choice, _slices.cpp)
// -----------------------------------------------------------

// One thing that may tell apart frames at one position: its Complex Image Component, its
// Frame Type, or one of the file's declared dimensions. `key` compares, `shown` names it in a
// stack's description, `rank` orders the default choice (0 first).
struct FrameKind {
    std::string key, shown;
    int rank = 0;
};

// One image plane: a single-frame file, or one frame of a multi-frame file.
struct DicomFrame {
    size_t item = 0;
    uint32_t frame = 0; // within its file
    double position[3] = {0, 0, 0}, orientation[6] = {1, 0, 0, 0, 1, 0}, spacing[2] = {1, 1};
    bool hasRescale = false;
    double slope = 1, intercept = 0;
    int rows = 0, columns = 0;
    std::string studyUid, studyDate, seriesUid, seriesNumber, description, modality;
    std::string echo, temporal, acquisition, stackId;
    std::string patient;                           // who, as a key to compare: never shown
    std::string patientId, patientName, birthDate; // never shown: only to keep out of paths
    std::string acquisitionTime, bValue, gradient;
    bool original = true; // Image Type ORIGINAL, not DERIVED
    // In a series that repeats its positions (fMRI, diffusion), the volume this frame belongs
    // to, from 1, and how many there are; 0 for every other frame.
    int volume = 0, volumes = 0;
    // What may tell this frame from the others at its position: the complex component first,
    // then the Frame Type and the dimensions (Enhanced files only). A stack split by them
    // says in `kind` what tells it apart ("phase", "label"), and ranks in `kindRank`.
    std::vector<FrameKind> kinds;
    std::string kind;
    int kindRank = 0;
    int complexRank = 0; // 1 for phase, real and imaginary images, which never show a head
    // For the default choice of an MR exam (dicom_anatomy.cpp): why a user who asks for the
    // head does not want these images ("localizer", "field map", "perfusion", "computed map",
    // "derived", "secondary capture"; empty for anatomy), whether they are a 3-D acquisition,
    // and whether they are T1-weighted.
    std::string passedOver;
    bool threeD = false, t1 = false;
    // A GE B0 map series, which holds the field map in Hz as its first volume and the
    // magnitude as its second.
    bool geFieldMapFirst = false;
    // A GE reverse-polarity EPI (epi_pepolar): which of its volumes are stored with their rows
    // reversed: 0 none, 1 all, 2 the odd ones, 3 the even ones; -1 for every other image.
    int gePolarity = -1;
    int64_t instance = -1;
    double along = 0; // position along the slice normal
};

// Frames of one series with one orientation, matrix size, echo and temporal position: one
// image per position.
struct DicomStack {
    std::vector<DicomFrame> frames;
    double medianStep = 0;
};

// What an item's header gives: its frames, or why it has none (a localizer, not an image, no
// position), for the notes. A frame whose geometry is not finite or absurd is refused with
// *error; it is up to the caller whether that ends the read.
enum class ItemKind { Frames, NotImage, Localizer, Colour, Unplaced };
ItemKind framesOf(const DicomHeader& header, size_t item, std::vector<DicomFrame>* frames,
                  std::string* why);

// What an item's images are, for the default choice (dicom_anatomy.cpp): the reason they are
// passed over when the exam holds anatomy, empty for anatomy; and whether they are 3-D and
// T1-weighted. From the standard attributes first, the series description last.
void labelAnatomy(const DicomHeader& header, size_t frame, DicomFrame* f);

// Whether the frame's rows are stored reversed, as GE stores some volumes of a reverse-polarity
// EPI: the reader turns them back, as dcm2niix does.
bool rowsReversed(const DicomFrame& f);

// Groups frames into stacks, in a fixed order that does not depend on the order of the files:
// by study date and UID, series number, echo, temporal position and UID.
std::vector<DicomStack> groupStacks(std::vector<DicomFrame> frames);

// One line describing a stack, for the notes and `headmesh list`.
std::string describeStack(const DicomStack& stack);

// How many distinct positions the stack holds: its size as a volume.
size_t positionCount(const DicomStack& stack);

// The stack as the record and `headmesh list --json` give it, numbered `number` (from 1).
StackInfo stackInfo(const DicomStack& stack, int number, bool chosen);

// Why the stack's headers alone refuse it as a volume (one image, two images at one position,
// mixed pixel spacing); empty when they do not.
std::string whyNotAVolume(const DicomStack& stack);

// The stack to read: the one asked for by `series` (number or UID) or `stackNumber` (from 1),
// else, among those whose headers do not refuse it while any is left, a magnitude stack over
// phase, real and imaginary ones, then the one with the most positions; ties broken by
// ORIGINAL images over DERIVED ones, control over label, the smaller median step, the smaller
// pixel area, the lower series number, the lower echo, temporal position and volume, then the
// UID.
bool chooseStack(const std::vector<DicomStack>& stacks, const std::string& series, int stackNumber,
                 const std::string& shown, size_t* chosen, std::string* error);

// Why the default choice passes the stack over, in a word ("localizer", "field map",
// "phase", …); empty for anatomy, and for CT, whose choice does not look.
std::string passedOverOf(const DicomStack& stack);

// What the notes and `headmesh list` add to a stack's line: why it was passed over, or, for
// the chosen one, that nothing better was there; empty for anatomy.
std::string choiceNote(const DicomStack& stack, bool chosen);

// Of the chosen stack's series, volume `wanted` (from 1) of its 4-D stacks alike in all but
// their volume; 0 keeps the choice. A series without volumes holds volume 1 alone.
bool chooseVolume(const std::vector<DicomStack>& stacks, int wanted, const std::string& shown,
                  size_t* chosen, std::string* error);

// Places the stack's slices: the volume's geometry (and its sliceOrigins when the steps are
// not even), with notes on varying steps and missing slices. Refuses two images at one
// position, naming them with `names`.
bool placeStack(const std::string& shown, DicomStack* stack, const std::vector<std::string>& names,
                Volume* volume, ReadNotes* notes, std::string* error);
