// command: what each of headmesh's commands does, behind main's parsing. `headmesh volume` and
// `headmesh mesh` are one function, from a parsed command line
// to the output file, so that main, the tests and the whole-command fuzzer run the same
// pipeline: the output opened first (a folder that cannot take it is refused before any work),
// the input read, its surface made, and the result written and verified.
//
// Calls each wing through its chief header (read.h, surface.h, write.h). No OpenGL. Messages go to
// the streams given (the notes and the refusal to `messages`, the closing count to `result`); the
// return value is the exit status, and nothing here exits.

#pragma once

#include "headmesh/surface/surface.h"
#include "headmesh/types.h"
#include "headmesh/write/write.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// The defaults, written once: the options start from them and the usage text shows them.
constexpr size_t kDefaultTriangles = 200000;

struct ConvertRequest {
    bool volume = true; // a scan (`volume`), or a mesh from another program (`mesh`)
    std::string input, output;
    IsoRequest iso;
    bool largest = true;                    // keep only the largest piece
    size_t triangles = kDefaultTriangles;   // simplify to about this many; 0 keeps them all
    int smoothing = kDefaultSmoothing;      // passes
    bool everyVoxel = false;                // march every voxel even when simplifying
    bool keepUnits = false;                 // millimetres instead of fitting the view
    bool times = false;                     // each step's time on `messages`
    std::string series;                     // a DICOM series, by number or UID
    int stack = 0;                          // a DICOM stack, numbered from 1 as list gives them
    int volumeNumber = 0;                   // of a 4-D series, from 1; 0 is the first
    MeshFormat format = MeshFormat::Viewer; // from OUTPUT's extension, or --format
    bool formatGiven = false;
    Space space = Space::Lps; // the frame of a mesh format's coordinates
    bool spaceGiven = false;
    std::string program = "headmesh"; // and its version, for the files' labels
    std::string version;
    bool record = true;                 // the JSON record beside the output
    bool uids = true;                   // with the series' UIDs in it
    std::vector<std::string> arguments; // the command line, for the record
    // The head alone (removeFurniture): by default for CT skin, or always, or never.
    enum class Table { ByTissue, Remove, Keep } table = Table::ByTissue;
};

// The request that `headmesh volume` (or `mesh`) starts from, before its options.
ConvertRequest defaultRequest(bool volume);

// Runs the request. A volume's surface is promised closed: one that is not is refused as an
// internal failure and not written.
Status convert(const ConvertRequest& request, FILE* messages, FILE* result);

// `headmesh check FILE` (inspect.cpp): what the viewer will show of a .dat, and of any mesh
// file the solid it bounds, on `out`. A .dat that the viewer refuses is refused in the
// viewer's own words; any other refusal as the command's.
Status checkMesh(const char* path, FILE* messages, FILE* out);

// `headmesh picture MESH PNG`: the mesh drawn as the viewer draws it, one view or several left
// to right (picture_command.cpp). Refuses a mesh as `check` does (1); a PNG that cannot be
// written is 3, before anything is drawn; no OpenGL context without a display is 4.
struct PictureOptions {
    std::string mesh, png;
    std::vector<PictureView> views;
    int width = 640, height = 480;
};
Status drawMeshPicture(const PictureOptions& options, FILE* messages);

// `headmesh list INPUT [--json]`: the stacks of a DICOM delivery, as lines or as JSON.
Status listStacks(const char* input, bool json, FILE* messages, FILE* out);

// `path` with each part that names one of `identity`'s patients (its ID, birth date or a word
// of the name) written "anonymous" (identity.cpp); sets *changed when one did.
std::string withoutIdentity(const std::string& path, const Identity& identity, bool* changed);

// Said on `messages` where a path was written without its patient.
constexpr const char* kAnonymousNote = "a path part that names the patient is written as "
                                       "\"anonymous\" in what headmesh writes";
