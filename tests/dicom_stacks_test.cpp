// The choice among DICOM stacks and the placing of slices, on header records made here: the
// order of the tie-breaks, Acquisition Numbers that split a repeated scan, and slices placed
// where their positions say whatever order the files come in.

#include "headmesh/read/dicom.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A stack of `slices` axial frames of 4 x 4 pixels of `pixel` mm, `step` mm apart.
std::vector<DicomFrame> axial(const std::string& uid, const std::string& number, int slices,
                              double step, double pixel = 1, const std::string& echo = "",
                              const std::string& temporal = "") {
    std::vector<DicomFrame> frames;
    for (int k = 0; k < slices; ++k) {
        DicomFrame f;
        f.item = size_t(k);
        f.position[2] = k * step;
        f.spacing[0] = f.spacing[1] = pixel;
        f.rows = f.columns = 4;
        f.studyUid = "1.2", f.seriesUid = uid, f.seriesNumber = number;
        f.echo = echo, f.temporal = temporal;
        frames.push_back(f);
    }
    return frames;
}

std::string chosenUid(std::vector<DicomFrame> frames) {
    std::vector<DicomStack> stacks = groupStacks(std::move(frames));
    size_t chosen = 0;
    std::string error;
    EXPECT_TRUE(chooseStack(stacks, "", 0, "in", &chosen, &error)) << error;
    return stacks[chosen].frames[0].seriesUid + "/" + stacks[chosen].frames[0].echo +
           stacks[chosen].frames[0].temporal;
}

TEST(DicomStacks, TiesAreBrokenInTheirOrder) {
    auto both = [](std::vector<DicomFrame> a, const std::vector<DicomFrame>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<DicomFrame> frames;
        const char* want;
    } cases[] = {
        {"MoreSlices", both(axial("1.1", "2", 10, 3), axial("1.2", "1", 11, 3)), "1.2/"},
        {"SmallerStep", both(axial("1.1", "1", 10, 3), axial("1.2", "2", 10, 2)), "1.2/"},
        {"SmallerPixels", both(axial("1.1", "1", 10, 3, 1.5), axial("1.2", "2", 10, 3, 1)), "1.2/"},
        {"LowerSeriesNumber", both(axial("1.1", "10", 10, 3), axial("1.2", "9", 10, 3)), "1.2/"},
        {"LowerEcho", both(axial("1.1", "3", 10, 3, 1, "2"), axial("1.1", "3", 10, 3, 1, "1")),
         "1.1/1"},
        {"LowerTime",
         both(axial("1.1", "3", 10, 3, 1, "", "7"), axial("1.1", "3", 10, 3, 1, "", "3")), "1.1/3"},
        {"Uid", both(axial("1.9", "3", 10, 3), axial("1.10", "3", 10, 3)), "1.10/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosenUid(c.frames), c.want);
        // Whatever order the files come in.
        std::vector<DicomFrame> reversed(c.frames.rbegin(), c.frames.rend());
        EXPECT_EQ(chosenUid(reversed), c.want);
    }
}

TEST(DicomStacks, ARepeatedScanIsSplitByAcquisitionNumberOrRefused) {
    std::vector<DicomFrame> frames = axial("1.1", "3", 5, 3);
    for (DicomFrame f : axial("1.1", "3", 5, 3)) {
        f.acquisition = "2";
        f.item += 5;
        frames.push_back(f);
    }
    std::vector<DicomStack> stacks = groupStacks(frames);
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0].frames.size(), 5u);

    // Without Acquisition Numbers to tell them apart, the repeat is two images at one place.
    for (DicomFrame& f : frames)
        f.acquisition = "";
    stacks = groupStacks(frames);
    ASSERT_EQ(stacks.size(), 1u);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    Volume v;
    ReadNotes notes;
    std::string error;
    EXPECT_FALSE(placeStack("in", &stacks[0], names, &v, &notes, &error));
    EXPECT_NE(error.find("two images at one position: a at (0, 0, 0) and f at (0, 0, 0)"),
              std::string::npos)
        << error;
}

// Frames at one position told apart by their kind are stacks of their own, the magnitude
// first; what varies with every frame is no kind, and leaves the stack whole; stacks of one
// series told apart by their temporal position are its volumes.
TEST(DicomStacks, FramesAtOnePositionAreSplitByKindAndTime) {
    auto kinds = [](std::vector<DicomFrame> frames, auto kindOf) {
        for (size_t k = 0; k < frames.size(); ++k)
            frames[k].kinds = kindOf(k), frames[k].complexRank = frames[k].kinds[0].rank;
        return frames;
    };
    std::vector<DicomFrame> twice = axial("1.1", "3", 5, 3);
    for (DicomFrame f : axial("1.1", "3", 5, 3))
        twice.push_back(f);
    const struct {
        const char* name;
        std::vector<DicomFrame> frames;
        std::vector<std::string> described; // each stack's description, up to its size
    } cases[] = {
        {"PhaseFirstInTheFiles",
         kinds(twice,
               [](size_t k) {
                   return std::vector<FrameKind>{k < 5 ? FrameKind{"PHASE", "phase", 1}
                                                       : FrameKind{"MAGNITUDE", "magnitude", 0}};
               }),
         {"no date, series 3, magnitude: 5 slices", "no date, series 3, phase: 5 slices"}},
        {"ACounterIsNoKind",
         kinds(twice,
               [](size_t k) {
                   return std::vector<FrameKind>{{}, {}, {"#" + std::to_string(k), "", 0}};
               }),
         {"no date, series 3: 10 slices"}},
        {"Time",
         [] {
             std::vector<DicomFrame> frames;
             for (const char* time : {"2", "10", "1"})
                 for (const DicomFrame& f : axial("1.1", "3", 5, 3, 1, "", time))
                     frames.push_back(f);
             return frames;
         }(),
         {"no date, series 3, volume 1 of 3: 5 slices",
          "no date, series 3, volume 2 of 3: 5 slices",
          "no date, series 3, volume 3 of 3: 5 slices"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DicomStack> stacks = groupStacks(c.frames);
        ASSERT_EQ(stacks.size(), c.described.size());
        for (size_t k = 0; k < stacks.size(); ++k)
            EXPECT_EQ(describeStack(stacks[k]).rfind(c.described[k], 0), 0u)
                << describeStack(stacks[k]);
        size_t chosen = 9;
        std::string error;
        ASSERT_TRUE(chooseStack(stacks, "", 0, "in", &chosen, &error)) << error;
        EXPECT_EQ(chosen, 0u);
    }
}

TEST(DicomStacks, UnevenSlicesArePlacedAtTheirOwnPositions) {
    // Two slabs, given in no particular order: 4 mm steps, a 1.14 mm step, 7 mm steps.
    const double z[] = {0, 4, 8, 9.14, 16.14, 23.14};
    std::vector<DicomFrame> frames;
    for (int k : {3, 0, 5, 1, 4, 2}) {
        DicomFrame f = axial("1.1", "3", 1, 0)[0];
        f.item = size_t(k);
        f.position[1] = 0.5 * z[k]; // and a tilt: the table moves, the planes stay
        f.position[2] = z[k];
        frames.push_back(f);
    }
    std::vector<DicomStack> stacks = groupStacks(frames);
    ASSERT_EQ(stacks.size(), 1u);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    Volume v;
    ReadNotes notes;
    std::string error;
    ASSERT_TRUE(placeStack("in", &stacks[0], names, &v, &notes, &error)) << error;
    ASSERT_EQ(v.sliceOrigins.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_DOUBLE_EQ(v.sliceOrigins[k][2], z[k]);
        EXPECT_DOUBLE_EQ(v.sliceOrigins[k][1], 0.5 * z[k]);
    }
    // The tilt is atan(0.5) from the planes' normal.
    EXPECT_EQ(notes, (ReadNotes{"gantry tilt 26.6\u00b0, slices placed as acquired",
                                "slice steps vary from 1.14 to 7 mm; each slice is placed at its "
                                "own position"}));
    // Half way between the third and fourth slices, one pixel along a row.
    const double index[3] = {1, 0, 2.5};
    double at[3];
    voxelToPatient(v, index, at);
    EXPECT_DOUBLE_EQ(at[0], 1);
    EXPECT_DOUBLE_EQ(at[1], 0.5 * 8.57);
    EXPECT_DOUBLE_EQ(at[2], 8.57);
}

} // namespace

namespace {

// Which files go to the parser at all: files with the preamble and "DICM" mark, and bare data
// sets, by content.
TEST(DicomInputs, OnlyWhatMayBeDicomIsParsed) {
    const std::string marked = std::string(128, '\0') + "DICM" + std::string(8, '\x02');
    const struct {
        const char* name;
        std::string head;
        bool dicom;
    } cases[] = {
        {"PreambleAndMark", marked, true},
        {"BareLittleEndian",
         std::string("\x08\x00\x05\x00"
                     "CS\x0a\x00",
                     8),
         true},
        {"BareBigEndian",
         std::string("\x00\x08\x00\x16"
                     "UI\x00\x1a",
                     8),
         true},
        {"MetaWithoutPreamble",
         std::string("\x02\x00\x00\x00"
                     "UL\x04\x00",
                     8),
         true},
        {"Png", std::string("\x89PNG\r\n\x1a\n", 8), false},
        {"Program",
         std::string("\x7f"
                     "ELF\x02\x01\x01\x00",
                     8),
         false},
        {"Text", "Exported by the scanner's CD writer\n", false},
        {"Short", "DIC", false},
        {"PreambleWithoutMagic", std::string(132, '\x01'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mayBeDicom(c.head), c.dicom) << c.name;
}

} // namespace
