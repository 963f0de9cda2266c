// headmesh: turns a CT or MR scan, or a mesh from another program, into the viewer's
// dataTest.dat, and checks such files. Run `headmesh --help` for the commands.

#include "headmesh/command.h"
#include "headmesh/tuning.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

// Which commands a piece of the help belongs to.
enum HelpFor : unsigned {
    // Each command has its own bit, so a text's mask and the mask asked for are compared with a
    // bitwise and. kTop lies outside kAll: an entry marked kTop alone appears in the whole help
    // but not in a single command's. A new command needs an unused bit and a place in kAll.
    kVolume = 1,
    kMesh = 2,
    kCheck = 4,
    kList = 8,
    kPicture = 32,
    kConvert = kVolume | kMesh,
    kAll = kVolume | kMesh | kCheck | kList | kPicture,
    kTop = 16,           // `headmesh --help` alone
    kWhole = kAll | kTop // what `headmesh --help` shows
};

// %g drops trailing zeros, so 300.0 reads 300, where std::to_string would give 300.000000. It
// writes at most six significant digits, which keeps the text well inside the buffer.
std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

// The text is an owned string because some entries are put together at run time from the tuning
// constants. `commands` is a mask of HelpFor bits.
struct HelpOption {
    const char* name;
    std::string text;
    unsigned commands;
};

// Every option, once, with the defaults it shows.
std::vector<HelpOption> helpOptions() {
    // Defaults are spliced in from the named constants, so the help follows when one changes. The
    // last two entries must stay --help and --version, because addPictureOptions inserts its own
    // just before them.
    return {
        {"--iso VALUE",
         "the iso-value; by default " + number(kBoneHu) +
             " (bone) for CT in Hounsfield units, and for other scans the value that separates "
             "the head from the background in the scan's histogram",
         kVolume},
        {"--tissue bone|skin",
         "CT in Hounsfield units: bone (" + number(kBoneHu) + ") or skin (" + number(kSkinHu) + ")",
         kVolume},
        {"--all-pieces", "keep every piece; by default only the largest is kept", kVolume},
        {"--keep-table",
         "keep what the patient lies on (the table, a headrest, the pads) where it joins the "
         "head; by default it is removed from CT skin (--tissue skin, or an --iso below " +
             number(kFurnitureBelowHu) + ")",
         kVolume},
        {"--remove-table", "remove it from other surfaces too", kVolume},
        {"--series N|UID",
         "the DICOM series to read, by Series Number or Instance UID; by default the magnitude "
         "stack with the most positions (of a 4-D series, its first volume)",
         kVolume},
        {"--stack K", "the DICOM stack numbered K by headmesh list", kVolume},
        {"--volume K",
         "of a 4-D series (fMRI, diffusion; a NIfTI's fourth dimension or a DICOM series' "
         "volumes), volume K, counted from 1; by default the first",
         kVolume},
        {"--largest", "keep only the largest connected piece", kMesh},
        {"--smooth N",
         "smoothing passes that take away the slice terraces without shrinking the head or its "
         "thin bone (default " +
             std::to_string(kDefaultSmoothing) + "; 0 turns it off)",
         kVolume},
        {"--triangles N",
         "simplify to about N triangles (default " + std::to_string(kDefaultTriangles) +
             "; 0 keeps them all)",
         kConvert},
        {"--every-voxel",
         "march every voxel; by default, voxels of half a millimetre or finer are marched on "
         "every second one when simplifying",
         kVolume},
        {"--keep-units",
         "keep the input's units and place instead of fitting the view: for a scan, the "
         "patient's millimetres as (R, S, P), written as R P S",
         kConvert},
        {"--format NAME", "dat, stl, ply, obj or 3mf, whatever OUTPUT's extension says", kConvert},
        {"--space LPS|RAS",
         "the frame of a .stl, .ply, .obj or .3mf: DICOM's LPS (default: x left, y back, z "
         "up) or RAS (x right, y front)",
         kVolume},
        {"--no-record", "write no OUTPUT.json record beside OUTPUT", kConvert},
        {"--no-uids", "leave the series' UIDs out of the record", kConvert},
        {"--times", "how long each step took, on standard error", kConvert},
        {"--json", "the stacks as JSON, on standard output", kList},
        {"--help", "this text", kAll},
        {"--version", "headmesh's version", kTop},
    };
}

// The picture's options, after the others.
void addPictureOptions(std::vector<HelpOption>* options) {
    // Counting two back from the end puts the picture's options after --json and before --help.
    // The list must already hold at least two entries, or the position would lie before its
    // beginning.
    options->insert(options->end() - 2,
                    {{"--view V[,V...]",
                      "face (the viewer's frame after a half turn; the default), left (a quarter "
                      "turn) or top, or up to three of them, left to right in one picture",
                      kPicture},
                     {"--size WxH", "each view's size in pixels (default 640x480)", kPicture}});
}

// What each command is for, as its usage line shows it.
const struct {
    const char* synopsis;
    const char* purpose;
    // A single bit here, while the masks of paragraphs and options may join several.
    unsigned command;
} kCommands[] = {
    {"headmesh volume INPUT OUTPUT [options]", "the surface of a scan at an iso-value", kVolume},
    {"headmesh mesh INPUT OUTPUT [options]", "a mesh from another program", kMesh},
    {"headmesh check FILE",
     "what the viewer will show of a .dat; of a .stl, .ply, .obj or .3mf, the solid it bounds",
     kCheck},
    {"headmesh list INPUT [--json]", "the stacks of a DICOM delivery", kList},
    {"headmesh picture MESH PNG [options]",
     "the mesh drawn as the viewer draws it, into a PNG, with no display", kPicture},
};

// The paragraphs after the usage lines, each for the commands it concerns.
const struct {
    // The text passes through wrap, so its line breaks in the source mean nothing, but each piece
    // needs its own blank where it meets the next.
    const char* text;
    unsigned commands;
} kParagraphs[] = {
    {"volume INPUT: a NIfTI-1 image (.nii, .nii.gz), a MetaImage (.mha, .mhd), an INRIA image "
     "(.inr), or DICOM as a clinic delivers it: a folder (searched at any depth), its DICOMDIR, "
     "a .zip of it, or one file (Enhanced multi-frame CT and MR too). The patient's orientation "
     "comes from the header: a .dat's x is the patient's right, y is up (toward the head) and z "
     "is the patient's back, so the lit face shows after a half turn.",
     kVolume | kList},
    {"mesh INPUT: OBJ, PLY, STL, OFF, glTF and the other formats assimp reads; y is up, and "
     "faces pointing toward -z are the lit ones.",
     kMesh},
    {"check FILE: a .dat is read as the viewer reads it; the other formats as other programs "
     "read them, with corners at one position joined.",
     kCheck},
    {"picture MESH: any file that check reads. A .stl, .ply, .obj or .3mf is turned into the "
     "viewer's axes by its frame (LPS or RAS; MODEL or none as the viewer's own) and fitted "
     "as a .dat is. It needs an OpenGL context without a display (EGL, as Mesa gives one); "
     "where there is none, exit status 4 names the library.",
     kPicture},
};

// Kept apart from kParagraphs because it is printed after the options, and just for the commands
// that write a mesh.
const char kOutputParagraph[] =
    "OUTPUT's extension chooses the format: .dat (the viewer's file, fitted to its view), "
    "binary .stl, binary .ply, .obj or .3mf, the last four in the patient's millimetres (a "
    "model's own units), closed. OUTPUT may be an existing folder, for FOLDER/dataTest.dat, the "
    "file the viewer reads; its folder must exist. A name without an extension is refused, "
    "unless --format is given. Beside it, OUTPUT plus .json (head.stl.json) records how it "
    "was made (no patient's name, ID or birth date). The output is written to a new temporary "
    "file beside OUTPUT, read back, and only then renamed over OUTPUT, just after its record; a "
    "failed or interrupted run leaves OUTPUT as it was. OUTPUT may not be the input.";

// Printed for every command. The commands return Status values cast to int, so a change to that
// enum's numbers must be carried over into this text.
const char kExitParagraph[] =
    "exit status: 0 done; 1 the input is refused (running again will not help); 2 a usage "
    "error; 3 the output cannot be written (a missing or unwritable folder, a full disk); 4 an "
    "internal failure (a result that breaks a promise: please report it).";

constexpr size_t kHelpWidth = 80;

// `text` broken into lines of at most kHelpWidth columns: the first after `lead`, every
// later one indented by `indent` blanks.
std::string wrap(std::string lead, size_t indent, std::string_view text) {
    std::string out, line = std::move(lead);
    bool bare = true; // no word on the line yet
    for (size_t at = 0; at < text.size();) {
        // After the last word find returns npos, which min turns into the text's length. `at` then
        // becomes one more than that length and the loop ends.
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        // Two blanks in a row yield an empty word. Skipping it leaves single blanks between words,
        // whatever the source text has.
        if (word.empty()) continue;
        // The 1 is the blank before the word. With 74 columns filled, a word of 5 makes exactly 80
        // and stays; a word of 6 makes 81 and starts a new line.
        if (!bare && line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n";
            // The indent already separates the next word from the margin, so the line is marked
            // bare again and that word gets no further blank.
            line.assign(indent, ' ');
            bare = true;
        }
        if (!bare) line += ' ';
        line += word;
        bare = false;
    }
    return out + line + "\n";
}

// A lead padded to `column`: a name, then its text from that column on.
std::string padded(const std::string& lead, size_t column) {
    // A lead that reaches the column or passes it still gets one blank, so the name and its text
    // do not run together. For column 21, a lead of 20 characters gets one blank and a lead of 16
    // gets five.
    return lead + std::string(column > lead.size() ? column - lead.size() : 1, ' ');
}

// The help of the commands in `commands`: all of them for `headmesh --help` (kWhole), one for
// `headmesh COMMAND --help`.
std::string usageText(unsigned commands) {
    // The layout depends on this exact comparison: a mask of several commands other than kWhole
    // would get the single-command form, without labels or the closing hint.
    const bool whole = commands == kWhole;
    std::string text = "usage:\n";
    // The whole help sets synopsis and purpose side by side, with the purposes starting after 43
    // columns. One command's help has room to put the purpose on its own lines under the synopsis.
    for (const auto& c : kCommands)
        if (c.command & commands)
            text += whole ? wrap(padded("  " + std::string(c.synopsis), 43), 43, c.purpose)
                          : "  " + std::string(c.synopsis) + "\n" + wrap("  ", 2, c.purpose);
    // An empty lead with an indent of 2 gives a hanging paragraph: the first line starts at the
    // margin and the later ones are set in.
    for (const auto& p : kParagraphs)
        if (p.commands & commands) text += "\n" + wrap("", 2, p.text);
    text += "\noptions:\n";
    std::vector<HelpOption> options = helpOptions();
    addPictureOptions(&options);
    for (const HelpOption& o : options) {
        // One shared bit is enough to be shown, so an option marked kConvert appears in the help
        // of both volume and mesh.
        if (!(o.commands & commands)) continue;
        // In the whole help, an option of one command says which.
        std::string said = o.text;
        // These tests are for equality, not for a shared bit: --format belongs to volume and mesh
        // alike and so gets no label, while --iso is marked (volume).
        if (whole && o.commands == kVolume) said = "(volume) " + said;
        if (whole && o.commands == kMesh) said = "(mesh) " + said;
        if (whole && o.commands == kList) said = "(list) " + said;
        if (whole && o.commands == kPicture) said = "(picture) " + said;
        text += wrap(padded("  " + std::string(o.name), 21), 21, said);
    }
    if (commands & kConvert) text += "\n" + wrap("", 0, kOutputParagraph);
    text += "\n" + wrap("", 0, kExitParagraph);
    if (whole) text += "\nheadmesh COMMAND --help shows one command's help.\n";
    return text;
}

// Whether `--help` (or -h) stands anywhere after the command.
bool helpAsked(int argc, char** argv) {
    // Starts behind the command's own name. Each later argument is looked at, even one standing
    // where a path or an option's value belongs, so help wins over whatever else is wrong with the
    // line.
    for (int i = 2; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return true;
    return false;
}

// Help that was asked for is a result: it goes to standard output and the run counts as done,
// unlike usageError, which writes to standard error.
int showHelp(unsigned commands) {
    std::fputs(usageText(commands).c_str(), stdout);
    return int(Status::Done);
}

// What was wrong, and where to read more: the line that matters does not scroll away.
int usageError(const std::string& message) {
    std::fprintf(stderr, "headmesh: %s\nsee headmesh --help\n", message.c_str());
    return int(Status::Usage);
}

// An option that takes no value; returns an empty string or what is wrong.
std::string parseFlag(std::string_view arg, ConvertRequest* o) {
    // An option of the other command fails its test on `volume`, falls through the chain and is
    // reported as unknown. --all-pieces and --largest set the same field in opposite directions,
    // each for one command.
    const bool volume = o->volume;
    if (arg == "--all-pieces" && volume)
        o->largest = false;
    else if (arg == "--largest" && !volume)
        o->largest = true;
    else if ((arg == "--keep-table" || arg == "--remove-table") && volume) {
        const auto table =
            arg == "--keep-table" ? ConvertRequest::Table::Keep : ConvertRequest::Table::Remove;
        // ByTissue stands for no choice made yet. Giving the same flag twice is therefore
        // accepted, and only the opposite one is refused, in whichever order the two come.
        if (o->table != ConvertRequest::Table::ByTissue && o->table != table)
            return "--keep-table and --remove-table contradict each other; give one";
        o->table = table;
    } else if (arg == "--every-voxel" && volume)
        o->everyVoxel = true;
    else if (arg == "--keep-units")
        o->keepUnits = true;
    else if (arg == "--times")
        o->times = true;
    else if (arg == "--no-record")
        o->record = false;
    else if (arg == "--no-uids")
        o->uids = false;
    else
        return "unknown option \"" + std::string(arg) + "\"";
    return "";
}

// One option and, for those that take one, its value; returns an empty string or what is wrong.
std::string parseOption(std::string_view arg, std::string_view value, bool* tookValue,
                        ConvertRequest* o) {
    const bool volume = o->volume;
    // Built before the option is known, so that each message below can end by quoting what was
    // typed. A missing value arrives as an empty string and shows as a pair of empty quotes.
    const std::string found = ", found \"" + std::string(value) + "\"";
    *tookValue = true;
    // The value is taken as used from the start, and only the last branch, for flags, takes that
    // back. A new option with a value needs no more than its own branch here.
    if (arg == "--iso" && volume) {
        // Infinity and NaN are kept out, since no surface could be drawn by comparing voxels with
        // them.
        if (!parseNumber(value, &o->iso.iso) || !std::isfinite(o->iso.iso))
            return "--iso needs a number" + found;
        // Remembered apart from the number, because no value of the number itself could mean that
        // none was given.
        o->iso.given = true;
    } else if (arg == "--tissue" && volume) {
        if (value != "bone" && value != "skin") return "--tissue needs bone or skin" + found;
        o->iso.tissue = value == "bone" ? Tissue::Bone : Tissue::Skin;
    } else if (arg == "--triangles") {
        if (!parseNumber(value, &o->triangles)) return "--triangles needs a whole number" + found;
    } else if (arg == "--smooth" && volume) {
        if (!parseNumber(value, &o->smoothing) || o->smoothing < 0 || o->smoothing > kMostSmoothing)
            return "--smooth needs a whole number from 0 to " + std::to_string(kMostSmoothing) +
                   found;
    } else if (arg == "--series" && volume) {
        // Not parsed as a number, since the same option also takes a UID. Only an empty value,
        // such as a missing last argument, is refused here.
        if (value.empty()) return "--series needs a Series Number or Series Instance UID";
        o->series = std::string(value);
    } else if (arg == "--volume" && volume) {
        if (!parseNumber(value, &o->volumeNumber) || o->volumeNumber < 1)
            return "--volume needs a whole number from 1" + found;
    } else if (arg == "--stack" && volume) {
        if (!parseNumber(value, &o->stack) || o->stack < 1)
            return "--stack needs a number from headmesh list" + found;
    } else if (arg == "--format") {
        if (!formatNamed(value, &o->format))
            return std::string("--format needs one of ") + kFormatNames + found;
        // Tells chooseFormat to leave OUTPUT's extension alone, so a file named head.stl can be
        // written as ply.
        o->formatGiven = true;
    } else if (arg == "--space" && volume) {
        if (value != "LPS" && value != "RAS") return "--space needs LPS or RAS" + found;
        o->space = value == "LPS" ? Space::Lps : Space::Ras;
        // Whether a frame may be chosen depends on the format, which can still be open at this
        // point, so chooseFormat judges it later from this mark.
        o->spaceGiven = true;
    } else {
        *tookValue = false;
        // With the value given back, the next argument is read as an option in its own right.
        return parseFlag(arg, o);
    }
    return "";
}

// Reads the options after the two paths; returns an empty string or what is wrong.
std::string parseOptions(int argc, char** argv, ConvertRequest* o) {
    // Arguments 0 to 3 are the program, the command and the two paths, so the caller must have
    // made sure that there are at least four.
    for (int i = 4; i < argc; ++i) {
        // Looks one ahead without knowing yet whether the option wants a value; past the end it is
        // empty rather than argv's closing null.
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        bool tookValue = false;
        std::string wrong = parseOption(argv[i], value, &tookValue, o);
        if (!wrong.empty()) return wrong;
        // Adds 1 when the value was used and 0 otherwise. In `--smooth 5 --times`, --smooth at 4
        // uses the 5, so the loop goes on at 6 with --times.
        i += tookValue;
    }
    // Checked after the loop, so the two are refused in either order.
    if (o->iso.given && o->iso.tissue != Tissue::None)
        return "--tissue and --iso both choose the iso-value; give one";
    return "";
}

// The output's format, from --format or OUTPUT's extension (an existing folder is the
// viewer's file; a name without an extension is refused), and the options that only some
// formats take; empty or what is wrong.
std::string chooseFormat(const char* output, ConvertRequest* o) {
    struct stat st;
    const std::string_view path = output;
    const size_t slash = path.rfind('/');
    // Only the part after the last slash is searched for an extension, so the dot in scans.v2/head
    // does not count. A path that ends in a slash leaves an empty name.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A failing stat is no error here: an output that does not exist yet is the ordinary case and
    // simply is no folder.
    const bool folder = stat(output, &st) == 0 && S_ISDIR(st.st_mode);
    // The search starts at the second character, so the leading dot of a hidden file is no
    // extension: .head has none, .head.stl has one.
    const bool extension = name.find('.', 1) != std::string_view::npos;
    // A bare name would become a .dat file where a folder was likely meant.
    if (!o->formatGiven && !folder && !extension)
        return "\"" + std::string(output) +
               "\" has no extension and is not a folder: name the file (" +
               std::string(name.empty() ? "head" : name) + ".dat, or .stl, .ply, .obj, .3mf), " +
               "create the folder first (mkdir -p " + std::string(output) + "), or give --format";
    // The format is filled in by this call as part of the test. For an existing folder the call is
    // skipped, and the request keeps the format it came with.
    if (!o->formatGiven && !folder && extension && !formatOfPath(path, &o->format))
        return "cannot tell the format of \"" + std::string(output) +
               "\" from its extension: name it .dat, .stl, .ply, .obj or .3mf, or give --format " +
               "(" + kFormatNames + ")";
    // Read only now that --format or the extension has settled the format; the two checks below
    // would judge a default if they came earlier.
    const bool viewer = o->format == MeshFormat::Viewer;
    if (o->keepUnits && !viewer)
        return "--keep-units is for the viewer's .dat; the other formats are always in the "
               "patient's millimetres";
    if (o->spaceGiven && viewer)
        return "--space is for .stl, .ply, .obj and .3mf, not the viewer's .dat";
    return "";
}

// Help is looked for before the arguments are counted, so `headmesh mesh --help` works without any
// paths. The options are parsed before chooseFormat, which needs to know whether --format was
// given.
int convertCommand(int argc, char** argv, bool volume) {
    if (helpAsked(argc, argv)) return showHelp(volume ? kVolume : kMesh);
    if (argc < 4) return usageError("expected INPUT and OUTPUT");
    // The request comes first because the parsers read its `volume` field to decide which options
    // this command accepts.
    ConvertRequest request = defaultRequest(volume);
    std::string wrong = parseOptions(argc, argv, &request);
    if (!wrong.empty()) return usageError(wrong);
    request.input = argv[2];
    request.output = argv[3];
    wrong = chooseFormat(argv[3], &request);
    if (!wrong.empty()) return usageError(wrong);
    request.program = std::string("headmesh ") + HEADMESH_VERSION;
    request.version = HEADMESH_VERSION;
    // The whole command line is kept with the request. Its first entry is then replaced by the
    // plain name, so the folder the program was started from is not among the arguments.
    request.arguments.assign(argv, argv + argc);
    request.arguments[0] = "headmesh";
    return int(convert(request, stderr, stdout));
}

int checkCommand(int argc, char** argv) {
    if (helpAsked(argc, argv)) return showHelp(kCheck);
    // The count must match exactly, so a second file or an option is refused rather than ignored.
    if (argc != 3) return usageError("check takes one file");
    return int(checkMesh(argv[2], stderr, stdout));
}

int listCommand(int argc, char** argv) {
    if (helpAsked(argc, argv)) return showHelp(kList);
    // --json is recognised only as the fourth and last argument. In `headmesh list --json FOLDER`
    // the fourth is the folder, which makes it a usage error.
    const bool json = argc == 4 && std::string_view(argv[3]) == "--json";
    if (argc != 3 && !json) return usageError("list takes one input, and --json");
    return int(listStacks(argv[2], json, stderr, stdout));
}

// "WxH" as two sizes of 1 to 4096 pixels.
bool parseSize(std::string_view text, int* width, int* height) {
    // Splits at the first x; a second one lands in the height's digits and is refused there.
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    // Within this function the name hides the number() that formats the help's values.
    auto number = [](std::string_view digits, int* out) {
        // At most four digits means at most 9999, so the sum below cannot overflow an int.
        if (digits.empty() || digits.size() > 4) return false;
        int n = 0;
        for (char c : digits) {
            // Signs, blanks and points are refused along with letters: +640 and 640.0 both fail.
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        *out = n;
        // The number has been stored by now even if it is out of range, so after a false answer
        // the sizes must not be used. 0 and 4097 fail; 1 and 4096 pass.
        return n >= 1 && n <= 4096;
    };
    return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

// The views named in "face,left,top"; empty or what is wrong.
std::string parseViews(std::string_view text, std::vector<PictureView>* views) {
    // Drops the default view, and also those of an earlier --view, so the last one given counts.
    views->clear();
    // The bound includes the text's length so that the empty name after a closing comma is looked
    // up too, not silently skipped. For `face,left` the names start at 0 and 5, and 10 ends the
    // loop.
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(',', at), text.size());
        PictureView view;
        if (!pictureViewNamed(std::string(text.substr(at, end - at)), &view))
            return "--view takes face, left and top, separated by commas; found \"" +
                   std::string(text) + "\"";
        views->push_back(view);
        at = end + 1;
    }
    // Counted after parsing, so an unknown name is reported before too many names are.
    if (views->size() > 3) return "--view takes at most three views";
    return "";
}

int pictureCommand(int argc, char** argv) {
    if (helpAsked(argc, argv)) return showHelp(kPicture);
    if (argc < 4) return usageError("expected MESH and PNG");
    PictureOptions options;
    options.mesh = argv[2], options.png = argv[3];
    // The one default view is set up before the options are read, so a run without --view draws
    // the face.
    options.views.resize(1);
    pictureViewNamed("face", &options.views[0]);
    // Both options take a value, so the loop steps by two; an option without a value would need
    // another way to advance. An unknown word returns before the step matters.
    for (int i = 4; i < argc; i += 2) {
        const std::string_view arg = argv[i], value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--view") {
            const std::string wrong = parseViews(value, &options.views);
            if (!wrong.empty()) return usageError(wrong);
        } else if (arg == "--size") {
            // A missing value is empty, holds no x and is refused here like a malformed size.
            if (!parseSize(value, &options.width, &options.height))
                return usageError("--size needs WIDTHxHEIGHT, each 1 to 4096 pixels; found \"" +
                                  std::string(value) + "\"");
        } else {
            return usageError("unknown option \"" + std::string(arg) + "\" for picture");
        }
    }
    return int(drawMeshPicture(options, stderr));
}

} // namespace

int main(int argc, char** argv) {
    tuneProcess(ProcessRole::Command);
    // Without arguments the command is empty, matches none of the names and ends in the last
    // line's request for a command.
    std::string_view command = argc > 1 ? argv[1] : "";
    // This looks at the first argument alone; a --help after a command is found by that command
    // through helpAsked and shows just its part.
    if (command == "--help" || command == "-h" || command == "help") return showHelp(kWhole);
    if (command == "--version") {
        std::printf("headmesh %s\n", HEADMESH_VERSION);
        return 0;
    }
    if (command == "volume") return convertCommand(argc, argv, true);
    if (command == "mesh") return convertCommand(argc, argv, false);
    if (command == "check") return checkCommand(argc, argv);
    if (command == "list") return listCommand(argc, argv);
    if (command == "picture") return pictureCommand(argc, argv);
    return usageError(command.empty() ? "expected a command"
                                      : "unknown command \"" + std::string(command) + "\"");
}
