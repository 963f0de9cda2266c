// write: headmesh's last wing. Puts a finished mesh into the output file, so that nothing is
// ever half-replaced, clobbered or followed: the output is opened (its temporary file created)
// before the input is read, written in the viewer's format, read back with the viewer's own
// loader, and only then renamed over the output. command.cpp calls it.
//
// Links the viewer's mesh library (its writer and loader) only; no OpenGL, nothing printed.
// Failures come back as a Status with one line in *error, made by failWith (types.h).

#pragma once

#include "headmesh/types.h"

#include <functional>
#include <memory>
#include <string>

// The output of a run: a new temporary file beside `path` (never following a link planted
// there), removed when the OutputFile ends unless written, and removed if the process is
// interrupted (SIGINT, SIGTERM, SIGHUP).
class TemporaryFile;
struct OutputFile {
    OutputFile();
    ~OutputFile();
    std::string path; // the file to write
    std::unique_ptr<TemporaryFile> temporary;
};

// `given` names the output file, or an existing folder, which means FOLDER/dataTest.dat (the
// file the viewer reads). Refuses a folder that does not exist or cannot be written to (by
// creating the temporary file there) and a path that exists and is not a regular file.
bool openOutput(const char* given, OutputFile* output, std::string* error);

// Writes the mesh into the output's temporary file, reads it back with the viewer's own loader
// (checkMeshFile: every check, no tables) and then renames it over the path in one step. The
// text is formatted on two threads; `verify`, a check that only reads the mesh, runs on the
// second while the file is read back, and may refuse the result with a reason. On failure the
// path is untouched: CannotWrite when the disk refused, Internal when the viewer's loader or
// `verify` refused what was made.
Status writeOutput(OutputFile* output, const TriangleMesh& mesh, const Progress& progress,
                   std::string* error, const std::function<bool(std::string*)>& verify = {});

// True when `a` and `b` name the same existing file, after links: an output that is the input.
bool sameFile(const char* a, const char* b);
