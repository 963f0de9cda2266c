// The JSON record of how an output was made, and a delivery's stacks as JSON. Keys are named
// for what they hold, with their units; docs/record.schema.json fixes them. No patient's name,
// ID or birth date is ever among them.

#include "headmesh/write/write.h"

#include <cmath>
#include <cstdio>

namespace {

// Builds one JSON object, key by key, with two spaces of indent per level.
class JsonObject {
  public:
    // The depth is how many objects enclose this one. Keys are indented by 2 * (depth + 1) spaces
    // and the closing brace by 2 * depth, so an object at depth 1 has its keys at four spaces and
    // its brace at two.
    explicit JsonObject(int depth = 0) : depth_(depth) {}

    JsonObject& text(const char* key, std::string_view value) {
        return raw(key, jsonString(value));
    }
    JsonObject& number(const char* key, double value) {
        // The longest text %.10g makes of a finite double, such as -1.234567891e-308, is 17
        // characters, so 32 bytes hold it with its terminator.
        char buffer[32];
        // JSON has no infinity or NaN.
        if (!std::isfinite(value)) return raw(key, "null");
        std::snprintf(buffer, sizeof buffer, "%.10g", value);
        return raw(key, buffer);
    }
    // Prints every digit. Through number(), 12345678901 would come out rounded, as 1.23456789e+10.
    JsonObject& whole(const char* key, long long value) { return raw(key, std::to_string(value)); }
    JsonObject& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
    // A count of 0 gives [] without reading `values`, so an empty vector's data() may be passed.
    JsonObject& numbers(const char* key, const double* values, int count) {
        std::string list = "[";
        for (int i = 0; i < count; ++i) {
            char buffer[32];
            // A value that is not finite becomes 0 here, not null as in number(): the array then
            // holds numbers only, and each later value keeps its place.
            std::snprintf(buffer, sizeof buffer, "%.10g", std::isfinite(values[i]) ? values[i] : 0);
            list += (i ? ", " : "") + std::string(buffer);
        }
        return raw(key, list + "]");
    }
    // Every other adder ends here. `json` goes in unescaped and unchecked, so it must already be
    // one complete JSON value. Keys are not compared with earlier ones: adding the same key twice
    // writes it twice.
    JsonObject& raw(const char* key, const std::string& json) {
        // The comma goes before each member but the first, so none is left trailing whichever
        // optional key comes last.
        body_ += (body_.empty() ? "" : ",\n") + std::string(2 * (depth_ + 1), ' ') +
                 jsonString(key) + ": " + json;
        return *this;
    }
    // The opening brace has no indent because it follows its key on the same line; only the
    // closing brace is moved in to the level of that key.
    std::string done() const {
        return body_.empty() ? "{}" : "{\n" + body_ + "\n" + std::string(2 * depth_, ' ') + "}";
    }

  private:
    int depth_;
    // The members so far, without the braces. Empty means that none was added, which raw() and
    // done() both test.
    std::string body_;
};

// A stack as JSON; `listed` adds why the default choice passed it over, which the list gives
// and the record of the one read does not.
std::string stackJson(const StackInfo& s, int depth, bool uids, bool listed = false) {
    JsonObject o(depth);
    o.whole("number", s.number).boolean("chosen", s.chosen);
    // Without `uids` both keys are absent, not present with empty text.
    if (uids) o.text("study_instance_uid", s.studyUid).text("series_instance_uid", s.seriesUid);
    o.text("series_number", s.seriesNumber)
        .text("series_description", s.description)
        .text("modality", s.modality)
        .text("echo", s.echo)
        .text("kind", s.kind)
        .whole("volume", s.volume)
        .whole("volumes", s.volumes)
        .whole("positions", static_cast<long long>(s.positions))
        .whole("images", static_cast<long long>(s.images))
        .whole("columns", s.columns)
        .whole("rows", s.rows)
        .numbers("pixel_spacing_mm", s.pixelSpacing, 2)
        .number("slice_step_mm", s.sliceStep);
    if (listed) o.text("passed_over", s.passedOver);
    return o.done();
}

} // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    // Unsigned matters: with a signed char, bytes from 0x80 up would be negative, pass the test
    // for control characters below, and UTF-8 text would be escaped byte by byte.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += char(c); // UTF-8 passes as it is; other bytes were checked as text
            }
        }
    }
    return out + "\"";
}

namespace {

std::string histogramJson(const RunRecord& r) {
    // Depth 1, because the result becomes the value of a key in the record's outermost object.
    return JsonObject(1)
        .number("from", r.histogramFrom)
        .number("to", r.histogramTo)
        .whole("every", r.histogramEvery)
        .numbers("counts", r.histogram.data(), int(r.histogram.size()))
        .done();
}

} // namespace

std::string recordJson(const RunRecord& r, bool uids) {
    JsonObject o;
    o.text("program", r.program).text("version", r.version);
    // Built by hand, since JsonObject makes arrays of numbers only; each argument is quoted and
    // escaped by itself.
    std::string command = "[";
    for (size_t i = 0; i < r.command.size(); ++i)
        command += (i ? ", " : "") + jsonString(r.command[i]);
    o.raw("command", command + "]").text("input", r.input).text("output", r.output);
    o.text("format", r.format).text("frame", r.frame).text("units", r.units);
    // A record made from a model has none of the keys in this block, so a reader must not expect
    // them there.
    if (r.scan) {
        if (!r.stacks.empty()) {
            // One key is written per chosen stack, so at most one stack may be marked or the key
            // would repeat. The count after it takes in the stacks passed over too.
            for (const StackInfo& s : r.stacks)
                if (s.chosen) o.raw("dicom_stack", stackJson(s, 1, uids));
            o.whole("dicom_stacks", static_cast<long long>(r.stacks.size()));
        }
        // Widened because numbers() takes doubles. Any 32-bit int survives this exactly, as its
        // ten digits at most fit %.10g.
        const double voxels[3] = {double(r.voxels[0]), double(r.voxels[1]), double(r.voxels[2])};
        o.numbers("voxels", voxels, 3).numbers("voxel_size_mm", r.voxelSize, 3);
        o.number("iso_value", r.iso).text("iso_value_from", r.isoFrom);
        if (!r.histogram.empty()) o.raw("histogram", histogramJson(r));
        // Written even when nothing was removed: zeros say that the search ran and found nothing,
        // a missing key that it did not run.
        if (r.headAlone)
            o.raw("furniture_removed", JsonObject(1)
                                           .whole("pieces", static_cast<long long>(r.removedPieces))
                                           .whole("voxels", static_cast<long long>(r.removedVoxels))
                                           .done());
        o.whole("cavities_filled_voxels", static_cast<long long>(r.filledVoxels));
        const double step[3] = {double(r.extractionStep[0]), double(r.extractionStep[1]),
                                double(r.extractionStep[2])};
        o.numbers("extraction_step_voxels", step, 3);
        o.whole("smoothing_passes", r.smoothing).whole("smoothing_passes_run", r.smoothingRun);
    }
    o.boolean("largest_piece_only", r.largestPiece)
        .whole("target_triangles", static_cast<long long>(r.targetTriangles))
        .whole("triangles", static_cast<long long>(r.triangles))
        .whole("vertices", static_cast<long long>(r.vertices))
        .boolean("closed", r.closed)
        .boolean("manifold", r.manifold)
        .boolean("facing_out", r.facingOut)
        .whole("border_edges", static_cast<long long>(r.edges.border))
        .whole("edges_of_three_or_more_faces", static_cast<long long>(r.edges.crowded))
        .whole("edges_wound_against_each_other", static_cast<long long>(r.edges.misWound))
        .whole("non_manifold_vertices", static_cast<long long>(r.pinchedVertices))
        .number("enclosed_volume_ml", r.enclosedVolumeMl)
        .number("surface_area_mm2", r.surfaceAreaMm2)
        .numbers("shells_ml", r.shellsMl.data(), int(r.shellsMl.size()))
        .numbers("shells_left_out_ml", r.droppedShellsMl.data(), int(r.droppedShellsMl.size()));
    if (r.scan && r.format != "dat")
        o.raw("crossings", JsonObject(1)
                               .whole("found", static_cast<long long>(r.crossings.found))
                               .whole("flat_triangles", static_cast<long long>(r.crossings.flat))
                               .whole("left", static_cast<long long>(r.crossings.left))
                               .whole("rounds", r.crossings.rounds)
                               .whole("capped", static_cast<long long>(r.crossings.capped))
                               .done());
    // The floats are widened first, so ten digits can show their rounding: 0.1f prints as
    // 0.1000000015.
    const double lo[3] = {r.lo[0], r.lo[1], r.lo[2]}, hi[3] = {r.hi[0], r.hi[1], r.hi[2]};
    o.raw("bounding_box", JsonObject(1).numbers("min", lo, 3).numbers("max", hi, 3).done());
    // The keys here are the step names themselves, in the order of the vector; a name listed twice
    // would give a repeated key. No steps gives {}.
    JsonObject seconds(1);
    for (const auto& [step, s] : r.seconds)
        seconds.number(step.c_str(), s);
    o.raw("seconds", seconds.done());
    return o.done() + "\n";
}

std::string stacksJson(const std::string& input, const std::vector<StackInfo>& stacks) {
    // Each stack is built at depth 2, one for the outer object and one for the array, and always
    // with its UIDs and the reason it was passed over. No stacks gives [].
    std::string list = "[";
    for (size_t i = 0; i < stacks.size(); ++i)
        list += std::string(i ? ", " : "") + stackJson(stacks[i], 2, true, true);
    JsonObject o;
    o.text("input", input).raw("stacks", list + "]");
    return o.done() + "\n";
}
