// Loading a mesh file four ways, side by side on the same files: the literal stdio reading
// (fscanf with "%d" and "%f"), a strtol/strtof loop over the bytes, the floor (one pass that
// only finds where each number starts and ends), and the viewer's loader. fscanf and the
// loader read the file (from the page cache); the strtof loop, the floor and the loader's
// parser alone ("parser") get the bytes already in memory, read before the timing starts.
//
// Every method builds the same two tables. The process keeps the memory they free, so that
// each repetition reuses it: otherwise a large table is mapped afresh every time, and on a
// virtual machine the page faults of fresh memory can cost more than the parsing. The cost of
// a first load in a fresh process is measured by load_peak and first_frame instead.
//
// load_bench [benchmark flags] FILE...

#include "bench/fscanf_loader.h"
#include "mesh/mesh.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Counts {
    int64_t numbers = 0;
    int64_t bytes = 0;
};

// The file's bytes, read with read() as the loaders do.
std::string slurp(const char* path) {
    std::string data;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return data;
    struct stat st;
    fstat(fd, &st);
    data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    data.resize(got);
    return data;
}

// The same conversions with strtol and strtof over the bytes in memory.
bool loadWithStrto(const std::string& data, Mesh* mesh) {
    const char* p = data.c_str();
    char* end;
    *mesh = Mesh{};
    mesh->vertexCount = int32_t(std::strtol(p, &end, 10));
    if (end == p || mesh->vertexCount < 0) return false;
    p = end;
    mesh->vertices.resize(size_t(mesh->vertexCount) + 1);
    float lo[3] = {100000, 100000, 100000}, hi[3] = {-100000, -100000, -100000};
    for (int32_t i = 1; i <= mesh->vertexCount; ++i) {
        Point3& v = mesh->vertices[i];
        float* slots[3] = {&v.x, &v.z, &v.y};
        const int axes[3] = {0, 2, 1};
        for (int k = 0; k < 3; ++k) {
            *slots[k] = std::strtof(p, &end);
            if (end == p) return false;
            p = end;
            if (hi[axes[k]] < *slots[k]) hi[axes[k]] = *slots[k];
            if (lo[axes[k]] > *slots[k]) lo[axes[k]] = *slots[k];
        }
    }
    mesh->vertices[0] = {float(lo[0] + (double(hi[0]) - lo[0]) / 2),
                         float(lo[1] + (double(hi[1]) - lo[1]) / 2),
                         float(lo[2] + (double(hi[2]) - lo[2]) / 2)};
    mesh->faceCount = int32_t(std::strtol(p, &end, 10));
    if (end == p || mesh->faceCount < 0) return false;
    p = end;
    mesh->faces.resize(size_t(mesh->faceCount) + 1);
    for (int32_t j = 1; j <= mesh->faceCount; ++j)
        for (int k = 0; k < 3; ++k) {
            mesh->faces[j].v[k] = int32_t(std::strtol(p, &end, 10));
            if (end == p) return false;
            p = end;
        }
    return true;
}

// The least any text loader must do: find where each number starts and ends. Returns the
// number of numbers. Eight bytes at a time: a high bit marks each whitespace byte (a blank,
// or 9..13), and a number starts at each other byte that follows whitespace.
int64_t scanTokens(const std::string& data) {
    constexpr uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    auto zeroBytes = [](uint64_t v) { return ~(((v & ~high) + ~high) | v) & high; };
    auto whitespace = [&](uint64_t w) {
        uint64_t low = w & ~high; // a byte's value below 128; no carry leaves its byte
        uint64_t from9 = low + (0x80 - 9) * ones, from14 = low + (0x80 - 14) * ones;
        return (zeroBytes(w ^ (0x20 * ones)) | (from9 & ~from14 & ~w)) & high;
    };
    int64_t tokens = 0;
    uint64_t previousSpace = high; // the start of the file counts as whitespace
    size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, data.data() + i, 8);
        uint64_t space = whitespace(w);
        uint64_t before = (space << 8) | (previousSpace >> 56);
        tokens += __builtin_popcountll(~space & before & high);
        previousSpace = space;
    }
    bool inToken = !(previousSpace >> 63);
    for (; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        bool space = c == ' ' || (c >= 9 && c <= 13);
        tokens += !space && !inToken;
        inToken = !space;
    }
    return tokens;
}

void report(benchmark::State& state, const Counts& counts) {
    state.SetBytesProcessed(state.iterations() * counts.bytes);
    // Seconds per number.
    state.counters["per_number"] =
        benchmark::Counter(double(counts.numbers), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// The same count, a byte at a time: the floor's own check.
int64_t countTokensSimply(const std::string& data) {
    int64_t tokens = 0;
    bool inToken = false;
    for (unsigned char c : data) {
        bool space = c == ' ' || (c >= 9 && c <= 13);
        tokens += !space && !inToken;
        inToken = !space;
    }
    return tokens;
}

void registerFile(const std::string& path) {
    auto data = std::make_shared<const std::string>(slurp(path.c_str()));
    const Counts counts{scanTokens(*data), int64_t(data->size())};
    if (counts.numbers != countTokensSimply(*data)) {
        std::fprintf(stderr, "load_bench: the floor miscounts %s\n", path.c_str());
        std::exit(1);
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    auto add = [&](const char* method, auto run) {
        benchmark::RegisterBenchmark((std::string(method) + "/" + name).c_str(),
                                     [=](benchmark::State& state) {
                                         Mesh mesh;
                                         for (auto _ : state)
                                             if (!run(&mesh)) state.SkipWithError("not read");
                                         report(state, counts);
                                     })
            ->Unit(benchmark::kMillisecond);
    };
    add("fscanf", [=](Mesh* mesh) { return loadWithFscanf(path.c_str(), mesh); });
    add("strtof", [=](Mesh* mesh) { return loadWithStrto(*data, mesh); });
    add("floor", [=](Mesh*) {
        benchmark::DoNotOptimize(scanTokens(*data));
        return true;
    });
    add("parser",
        [=](Mesh* mesh) { return parseMesh(data->data(), data->size(), name.c_str(), mesh).ok; });
    add("loader", [=](Mesh* mesh) { return readMeshFile(path.c_str(), mesh).ok; });
}

} // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_bench [benchmark flags] FILE...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i)
        registerFile(argv[i]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
