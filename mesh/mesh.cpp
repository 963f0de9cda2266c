#include "mesh/mesh.h"
#include "base/huge_pages.h"
#include "base/worker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough that read() calls are rare, small enough that the buffer stays in the cache
// and in the heap (glibc maps blocks of 128 KiB and more afresh, page by page, every time).
constexpr size_t kReadChunk = 1 << 16;

// Tokens longer than this cannot be a number anyone wrote; refusing them bounds the buffer.
constexpr size_t kMaxToken = 4096;

// The bounding box starts from these finite values, not infinities, so a file whose
// coordinates all lie beyond them keeps the sentinel on that side.
constexpr float kExtremeStart = 100000.0f;

// The C locale's whitespace, as formatted input skips it; a table, since every number is
// followed by some.
constexpr auto kSpaces = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\n', '\t', '\r', '\v', '\f'})
        table[c] = true;
    return table;
}();

constexpr bool isSpace(unsigned char c) {
    return kSpaces[c];
}

// Bytes come either from a memory range (fd < 0) or from a file read in chunks into `buffer`.
// [cur, end) is what has been read but not yet consumed.
struct Scanner {
    const char* name;
    int fd = -1;
    std::vector<char> buffer{};
    const char* cur = nullptr;
    const char* end = nullptr;
    uint64_t endOffset = 0; // file offset of `end`
    uint64_t size = 0;      // whole input, known up front from fstat or the range
    bool atEof = false;
    int64_t line = 1;
    std::string readError{};
    bool positional = false; // reads with pread() at endOffset, leaving the file offset alone
};

struct Token {
    const char* begin;
    const char* end;
    int64_t line;
};

// Keeps [keep, end) at the front of the buffer and appends the next chunk after it.
// Returns false when nothing more could be read.
bool refill(Scanner* s, const char* keep) {
    if (s->fd < 0 || s->atEof) return false;
    size_t kept = static_cast<size_t>(s->end - keep);
    if (s->buffer.empty()) s->buffer.resize(kReadChunk + kMaxToken);
    // Before the first read `keep` is null, which memmove may not be given even for 0 bytes.
    if (kept > 0) std::memmove(s->buffer.data(), keep, kept);
    ssize_t got;
    do {
        got = s->positional
                  ? ::pread(s->fd, s->buffer.data() + kept, kReadChunk, off_t(s->endOffset))
                  : ::read(s->fd, s->buffer.data() + kept, kReadChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        s->readError = std::strerror(errno);
        s->atEof = true;
        got = 0;
    }
    if (got == 0) s->atEof = true;
    s->cur = s->buffer.data();
    s->end = s->buffer.data() + kept + got;
    s->endOffset += static_cast<uint64_t>(got);
    return got > 0;
}

uint64_t offsetOf(const Scanner* s, const char* p) {
    return s->endOffset - static_cast<uint64_t>(s->end - p);
}

enum class TokenResult { Ok, End, TooLong };

TokenResult nextToken(Scanner* s, Token* t) {
    for (;;) {
        while (s->cur < s->end && isSpace(static_cast<unsigned char>(*s->cur))) {
            if (*s->cur == '\n') ++s->line;
            ++s->cur;
        }
        if (s->cur < s->end) break;
        if (!refill(s, s->end)) return TokenResult::End;
    }
    const char* p = s->cur;
    for (;;) {
        while (p < s->end && !isSpace(static_cast<unsigned char>(*p)))
            ++p;
        if (p - s->cur > static_cast<ptrdiff_t>(kMaxToken)) {
            t->begin = s->cur;
            t->end = s->cur + kMaxToken;
            t->line = s->line;
            return TokenResult::TooLong;
        }
        if (p < s->end || s->atEof || s->fd < 0) break;
        // The token runs into the end of the buffer: keep it and read on.
        ptrdiff_t done = p - s->cur;
        if (!refill(s, s->cur)) {
            p = s->end;
            break;
        }
        p = s->cur + done;
    }
    t->begin = s->cur;
    t->end = p;
    t->line = s->line;
    s->cur = p;
    return TokenResult::Ok;
}

// A token as the user can read it in a message: quoted, at most 40 bytes, and with every byte
// that is not printable ASCII written as \xNN so that nothing reaches the terminal raw.
std::string quoted(const char* begin, const char* end) {
    std::string out = "\"";
    size_t n = 0;
    for (const char* p = begin; p < end; ++p, ++n) {
        if (n == 40) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += "\"";
    return out;
}

// Skips the one leading '+' that formatted input accepts; from_chars does not.
const char* afterPlus(const char* begin, const char* end) {
    if (begin < end && *begin == '+' && begin + 1 < end && begin[1] != '-' && begin[1] != '+')
        return begin + 1;
    return begin;
}

enum class NumberResult { Ok, NotNumber, OutOfRange };

NumberResult parseInt(const Token& t, int32_t* value) {
    const char* b = afterPlus(t.begin, t.end);
    auto r = std::from_chars(b, t.end, *value, 10);
    if (r.ptr != t.end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        return NumberResult::NotNumber;
    return r.ec == std::errc() ? NumberResult::Ok : NumberResult::OutOfRange;
}

// Decimal only: from_chars' general format takes no hexadecimal, and infinities and NaNs are
// refused after the conversion. A value too small for single precision becomes a signed zero,
// as formatted input would store it; one too large is refused.
NumberResult parseFloat(const Token& t, float* value) {
    const char* b = afterPlus(t.begin, t.end);
    auto r = std::from_chars(b, t.end, *value, std::chars_format::general);
    if (r.ptr != t.end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
        return NumberResult::NotNumber;
    if (r.ec == std::errc())
        return std::isfinite(*value) ? NumberResult::Ok : NumberResult::NotNumber;
    long double wide = 0;
    auto w = std::from_chars(b, t.end, wide, std::chars_format::general);
    if (w.ec == std::errc() && std::fabs(wide) < 1) {
        *value = std::signbit(wide) ? -0.0f : 0.0f;
        return NumberResult::Ok;
    }
    return NumberResult::OutOfRange;
}

// Skips whitespace, counting lines, and leaves `cur` at the next token or the buffer's end.
void skipSpace(Scanner* s) {
    const char* p = s->cur;
    while (p < s->end && isSpace(static_cast<unsigned char>(*p))) {
        s->line += *p == '\n';
        ++p;
    }
    s->cur = p;
}

// The fast paths below read the common numbers (plain decimals of at most eight digits on
// either side of the point, and vertex indices) in one pass over their bytes, eight bytes at a
// time. They take a token only when it is plainly valid and ends in whitespace well inside the
// buffer; for anything else they consume nothing and return false, and the general path
// (nextToken, then from_chars) reads the token, refills the buffer or words the message. Both
// accept the same tokens and give the same values.

// Bytes that must follow the token's start for the fast paths to read without bounds checks:
// a sign, eight digits, a point, eight digits and the byte after them, with room to spare.
constexpr ptrdiff_t kFastSlack = 32;

// Moves past a number that ends at `separator`, a whitespace byte, and past the byte too.
void consumeSeparator(Scanner* s, const char* separator) {
    s->line += *separator == '\n';
    s->cur = separator + 1;
}

// The digits at `p`, at most eight: returns how many there are and stores their value.
[[gnu::always_inline]] inline int eightDigits(const char* p, uint32_t* value) {
    uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk); // the first byte is the lowest
    uint64_t v = chunk - 0x3030303030303030u;
    // A byte is a digit when it is 0..9 after the subtraction. Borrows and carries only run
    // from a non-digit byte upward, so the bytes below the first non-digit are exact.
    uint64_t nonDigits = (v | (v + 0x7676767676767676u)) & 0x8080808080808080u;
    int count = nonDigits ? __builtin_ctzll(nonDigits) >> 3 : 8;
    if (count == 0) {
        *value = 0;
        return 0;
    }
    // Shifted to the top, the digits have zeros before them; then pairs, fours, eights.
    v <<= (8 - count) * 8;
    v = ((v & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
    *value = uint32_t(((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32);
    return count;
}

constexpr uint32_t kIntPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                        100000, 1000000, 10000000, 100000000};
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// A decimal without an exponent or a plus sign, with at most eight digits after the point:
// its digits form an exact integer m below 10^16, and m / 10^f is one correctly rounded
// double division of exact operands. Rounding that double to float is then the correct
// rounding of the decimal: a quotient that is not itself halfway between two floats lies at
// least 1 / (10^f * 2^(24 - p)) from any such halfway point (p its binary exponent), which for
// f <= 8 is more than half a double's spacing there, so the double never lands on one.
bool fastFloat(Scanner* s, float* value) {
    skipSpace(s);
    const char* p = s->cur;
    if (s->end - p < kFastSlack) return false;
    bool negative = *p == '-';
    p += negative;
    uint32_t whole, fraction = 0;
    int wholeDigits = eightDigits(p, &whole), fractionDigits = 0;
    p += wholeDigits;
    if (*p == '.') {
        fractionDigits = eightDigits(++p, &fraction);
        p += fractionDigits;
    }
    if (wholeDigits + fractionDigits == 0 || !isSpace(static_cast<unsigned char>(*p))) return false;
    uint64_t digits = uint64_t(whole) * kIntPowersOfTen[fractionDigits] + fraction;
    float result = float(double(digits) / kPowersOfTen[fractionDigits]);
    *value = negative ? -result : result;
    consumeSeparator(s, p);
    return true;
}

// A vertex index in 1..count, of at most eight digits and without a sign.
bool fastIndex(Scanner* s, int32_t count, int32_t* value) {
    skipSpace(s);
    const char* p = s->cur;
    if (s->end - p < kFastSlack) return false;
    uint32_t index;
    int digits = eightDigits(p, &index);
    p += digits;
    if (digits == 0 || !isSpace(static_cast<unsigned char>(*p)) || index - 1 >= uint32_t(count))
        return false;
    *value = int32_t(index);
    consumeSeparator(s, p);
    return true;
}

// A whole face as files almost always write it: three indices, each followed by one whitespace
// byte. All or nothing: anything else consumes nothing and returns false.
[[gnu::always_inline]] inline bool fastFace(Scanner* s, int32_t count, Face* face) {
    skipSpace(s);
    const char* p = s->cur;
    if (s->end - p < 3 * kFastSlack) return false;
    uint32_t index[3];
    int64_t lines = 0;
    for (int k = 0; k < 3; ++k) {
        int digits = eightDigits(p, &index[k]);
        p += digits;
        if (digits == 0 || !isSpace(static_cast<unsigned char>(*p)) ||
            index[k] - 1 >= uint32_t(count))
            return false;
        lines += *p++ == '\n';
    }
    for (int k = 0; k < 3; ++k)
        face->v[k] = int32_t(index[k]);
    s->line += lines;
    s->cur = p;
    return true;
}

// A large file's second half is read on a second thread while this one reads the first, on the
// guess that it holds faces: from the first line that starts at or after `from`, as many faces
// as the fast path takes. This thread, reaching a face that starts exactly there, takes them
// and goes on from where the other stopped; otherwise it reads on alone. Either way the result
// is the one-thread result: the faces are the same tokens read the same way, and nothing the
// second thread read is ever reported. Only files of kSecondThreadBytes and more. Loading, the
// second thread keeps at most 8 MiB of faces, which bounds what this costs beyond the tables;
// checking, it keeps none and only counts them, as far as they go.
constexpr uint64_t kSecondThreadBytes = uint64_t(8) << 20;
constexpr size_t kSecondThreadFaces = (size_t(8) << 20) / sizeof(Face);

struct LaterFaces {
    int fd;
    const char* path;
    int32_t vertexCount;
    uint64_t size;
    uint64_t from;
    bool keep; // the faces themselves, not only their count
    // Results, valid once joined: `count` faces read from offset `begin` up to `end`, across
    // `lines` line breaks, and kept in `faces`.
    uint64_t begin = 0, end = 0;
    int64_t lines = 0;
    size_t count = 0;
    std::vector<Face> faces{};
    Worker* worker = nullptr; // the thread that runs run(), joined before the results are read

    void run() {
        Scanner b{.name = path,
                  .fd = fd,
                  .endOffset = from - 1,
                  .size = size,
                  .line = 0,
                  .positional = true};
        // The line that starts at or after `from`: just after the first line break from
        // from - 1 on.
        for (;;) {
            if (b.cur == b.end && !refill(&b, b.end)) return;
            const char* newline =
                static_cast<const char*>(std::memchr(b.cur, '\n', size_t(b.end - b.cur)));
            if (newline) {
                b.cur = newline + 1;
                break;
            }
            b.cur = b.end;
        }
        skipSpace(&b);
        begin = offsetOf(&b, b.cur);
        b.line = 0;
        // A face takes at least six bytes ("1 2 3\n").
        size_t most = size_t(size - begin) / 6 + 1;
        if (keep) {
            most = std::min(kSecondThreadFaces, most);
            reserveInHugePages(&faces, most);
        }
        for (Face f; count < most;) {
            if (fastFace(&b, vertexCount, &f)) {
                if (keep) faces.push_back(f);
                ++count;
                continue;
            }
            // Near the buffer's end the fast path needs the next chunk; elsewhere it is done.
            if (b.atEof || b.end - b.cur >= 3 * kFastSlack || !refill(&b, b.cur)) break;
        }
        end = offsetOf(&b, b.cur);
        lines = b.line;
    }
};

struct Loader {
    Scanner* s;
    MeshStatus status;
};

// What is being read, for messages: "vertex count" or "vertex 5".
struct Where {
    const char* item;
    int32_t index; // 0: the item has no number
};

std::string describe(Where w) {
    std::string out = w.item;
    if (w.index > 0) {
        out += ' ';
        out += std::to_string(w.index);
    }
    return out + ": ";
}

bool fail(Loader* l, int64_t line, const std::string& what) {
    l->status.ok = false;
    l->status.message = std::string(l->s->name);
    if (line > 0) {
        l->status.message += ':';
        l->status.message += std::to_string(line);
    }
    l->status.message += ": ";
    l->status.message += what;
    return false;
}

bool failFound(Loader* l, const Token& t, Where w, const std::string& expected) {
    return fail(l, t.line,
                describe(w) + "expected " + expected + ", found " + quoted(t.begin, t.end));
}

// Fetches the next token, or reports why there is none. `what` names the expected number.
bool expectToken(Loader* l, Token* t, Where w, const char* what) {
    TokenResult r = nextToken(l->s, t);
    if (r == TokenResult::Ok) return true;
    if (!l->s->readError.empty()) return fail(l, 0, "cannot read: " + l->s->readError);
    if (r == TokenResult::TooLong) return failFound(l, *t, w, what);
    return fail(l, l->s->line, describe(w) + "expected " + what + ", found the end of the file");
}

// Reads a count and checks it against the bytes left: each of the `tokensPerItem` numbers of
// an item needs at least a separator and a digit, and `trailingTokens` more must follow.
bool readCount(Loader* l, const char* label, int tokensPerItem, int trailingTokens,
               int32_t* count) {
    Token t;
    Where w{label, 0};
    if (!expectToken(l, &t, w, "a whole number")) return false;
    NumberResult r = parseInt(t, count);
    if (r == NumberResult::NotNumber) return failFound(l, t, w, "a whole number");
    bool negative = r == NumberResult::Ok ? *count < 0 : *t.begin == '-';
    if (negative) return failFound(l, t, w, "0 or more");
    if (r == NumberResult::OutOfRange) return failFound(l, t, w, "at most 2147483647");
    uint64_t consumed = offsetOf(l->s, t.end);
    uint64_t remaining = l->s->size > consumed ? l->s->size - consumed : 0;
    uint64_t tokensLeft = remaining / 2;
    uint64_t most = tokensLeft < static_cast<uint64_t>(trailingTokens)
                        ? 0
                        : (tokensLeft - trailingTokens) / tokensPerItem;
    if (static_cast<uint64_t>(*count) > most)
        return fail(l, t.line,
                    describe(w) + "expected at most " + std::to_string(most) + " (all that the " +
                        std::to_string(remaining) + " remaining bytes can hold), found " +
                        std::to_string(*count));
    return true;
}

bool readFloat(Loader* l, Where w, float* value) {
    Token t;
    if (!expectToken(l, &t, w, "a number")) return false;
    NumberResult r = parseFloat(t, value);
    if (r == NumberResult::Ok) return true;
    return failFound(
        l, t, w, r == NumberResult::OutOfRange ? "a number within single precision" : "a number");
}

// Checking a file reads every number as loading it does, into one scratch entry instead of
// the tables: the same code, the same messages, none of the memory.
enum class Keep { Tables, Nothing };

template <Keep kKeep> bool readVertices(Loader* l, Mesh* mesh) {
    float lo[3] = {kExtremeStart, kExtremeStart, kExtremeStart};
    float hi[3] = {-kExtremeStart, -kExtremeStart, -kExtremeStart};
    Point3 scratch;
    for (int32_t i = 1; i <= mesh->vertexCount; ++i) {
        Point3& v = kKeep == Keep::Tables ? mesh->vertices[i] : scratch;
        // The file gives x, z, y.
        float* slots[3] = {&v.x, &v.z, &v.y};
        const int axes[3] = {0, 2, 1};
        for (int k = 0; k < 3; ++k) {
            float value;
            if (!fastFloat(l->s, &value) && !readFloat(l, Where{"vertex", i}, &value)) return false;
            *slots[k] = value;
            int a = axes[k];
            hi[a] = hi[a] < value ? value : hi[a];
            lo[a] = lo[a] > value ? value : lo[a];
        }
    }
    double centre[3];
    for (int a = 0; a < 3; ++a)
        centre[a] = double(lo[a]) + (double(hi[a]) - double(lo[a])) / 2;
    if (kKeep == Keep::Tables)
        mesh->vertices[0] = {float(centre[0]), float(centre[1]), float(centre[2])};
    return true;
}

// Takes the second thread's faces when face j starts where they do; returns the next face to
// read, past the last face when they reach it.
int32_t takeLaterFaces(Loader* l, Mesh* mesh, int32_t j, LaterFaces* later) {
    Scanner* s = l->s;
    skipSpace(s);
    const uint64_t at = offsetOf(s, s->cur);
    if (at < later->from) return j;
    later->worker->join();
    later->from = UINT64_MAX; // looked at once
    if (at != later->begin || later->count == 0) return j;
    const size_t wanted = size_t(mesh->faceCount - j) + 1;
    const size_t taken = std::min(wanted, later->count);
    if (later->keep)
        std::memcpy(&mesh->faces[size_t(j)], later->faces.data(), taken * sizeof(Face));
    if (taken == wanted) return mesh->faceCount + 1;
    // Read on from where the second thread stopped.
    s->line += later->lines;
    s->endOffset = later->end;
    lseek(s->fd, off_t(later->end), SEEK_SET);
    s->cur = s->end = s->buffer.data();
    s->atEof = false;
    return j + int32_t(taken);
}

template <Keep kKeep> bool readFaces(Loader* l, Mesh* mesh, LaterFaces* later = nullptr) {
    const int32_t n = mesh->vertexCount;
    Face scratch;
    for (int32_t j = 1; j <= mesh->faceCount; ++j) {
        if (later && later->from != UINT64_MAX) {
            j = takeLaterFaces(l, mesh, j, later);
            if (j > mesh->faceCount) break;
        }
        Face& f = kKeep == Keep::Tables ? mesh->faces[j] : scratch;
        for (int k = 0; k < 3; ++k) {
            if (fastIndex(l->s, n, &f.v[k])) continue;
            Token t;
            Where w{"face", j};
            if (!expectToken(l, &t, w, "a vertex index")) return false;
            int32_t index;
            NumberResult r = parseInt(t, &index);
            if (r == NumberResult::NotNumber) return failFound(l, t, w, "a vertex index");
            if (n == 0)
                return fail(l, t.line,
                            describe(w) + "found index " + quoted(t.begin, t.end) +
                                ", but the file has no vertices");
            if (r == NumberResult::OutOfRange || index < 1 || index > n)
                return failFound(l, t, w, "an index in 1.." + std::to_string(n));
            f.v[k] = index;
        }
    }
    return true;
}

// Room for `count` entries in 2 MiB pages: a fresh process otherwise faults the tables in
// 4 KiB at a time, which costs more than parsing a large file.
template <typename T> void makeRoom(std::vector<T>* table, size_t count) {
    reserveInHugePages(table, count);
    table->resize(count);
}

template <Keep kKeep = Keep::Tables> MeshStatus parse(Scanner* s, Mesh* mesh) {
    Loader l{s, {}};
    *mesh = Mesh{};
    if (s->size == 0) {
        fail(&l, 0, "the file is empty, expected the vertex count");
        return l.status;
    }
    Mesh m;
    // A vertex is three numbers; the face count must still follow.
    if (!readCount(&l, "vertex count", 3, 1, &m.vertexCount)) return l.status;
    LaterFaces later{s->fd, s->name, m.vertexCount, s->size, s->size / 2, kKeep == Keep::Tables};
    const bool split =
        s->fd >= 0 && !s->positional && s->size >= kSecondThreadBytes && m.vertexCount > 0;
    Worker second(split ? std::function<void()>([&later] { later.run(); }) : nullptr);
    later.worker = &second;
    if (kKeep == Keep::Tables) makeRoom(&m.vertices, size_t(m.vertexCount) + 1);
    if (!readVertices<kKeep>(&l, &m)) return l.status;
    if (!readCount(&l, "face count", 3, 0, &m.faceCount)) return l.status;
    if (kKeep == Keep::Tables) makeRoom(&m.faces, size_t(m.faceCount) + 1);
    if (!readFaces<kKeep>(&l, &m, second.started() ? &later : nullptr)) return l.status;
    *mesh = std::move(m);
    return l.status;
}

MeshStatus failure(const char* path, const char* what, const char* why) {
    MeshStatus status;
    status.ok = false;
    status.message = std::string(path) + ": " + what + ": " + why;
    return status;
}

template <Keep kKeep> MeshStatus readFile(const char* path, Mesh* mesh) {
    *mesh = Mesh{};
    // Non-blocking, so that opening a FIFO cannot wait for a writer; regular files ignore it.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure(path, "cannot open", std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        MeshStatus status = failure(path, "cannot open", std::strerror(errno));
        ::close(fd);
        return status;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failure(path, "cannot read",
                       S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    Scanner s{.name = path, .fd = fd, .size = static_cast<uint64_t>(st.st_size)};
    MeshStatus status = parse<kKeep>(&s, mesh);
    ::close(fd);
    return status;
}

} // namespace

MeshStatus parseMesh(const char* data, size_t size, const char* name, Mesh* mesh) {
    Scanner s{.name = name,
              .cur = data,
              .end = data + size,
              .endOffset = size,
              .size = size,
              .atEof = true};
    return parse(&s, mesh);
}

MeshStatus readMeshFile(const char* path, Mesh* mesh) {
    return readFile<Keep::Tables>(path, mesh);
}

MeshStatus checkMeshFile(const char* path) {
    Mesh counts;
    return readFile<Keep::Nothing>(path, &counts);
}
