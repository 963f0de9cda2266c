// Paths without the patient: a path part that names who the scan is of becomes "anonymous" in
// everything headmesh writes. Clinics name exports after the patient ("DOE_JANE_19450612"),
// and a record or a list travels further than the scan.
//
// A part is cut into words at anything not a letter or digit, and compared without case. It
// names the patient when its words hold, in a row, the words of the Patient ID; or the birth
// date, as YYYYMMDD or YYYY-MM-DD; or any word of the name of at least three letters (so in any
// order and spelling: "DOE^JANE", "jane doe", "Doe_Jane").

#include "headmesh/command.h"

#include <algorithm>
#include <cctype>

namespace {

// A text's words, upper case: runs of ASCII letters and digits.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += char(std::toupper(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// What would give each patient away: sequences of words that may not stand in a row in a part.
std::vector<std::vector<std::string>> marksOf(const Identity& identity) {
    std::vector<std::vector<std::string>> marks;
    for (const Identity::Patient& p : identity.patients) {
        if (std::vector<std::string> id = wordsOf(p.id); !id.empty()) {
            // Also run together, as "PID4711JD" for "PID-4711-JD".
            std::string joined;
            for (const std::string& w : id)
                joined += w;
            if (id.size() > 1) marks.push_back({joined});
            marks.push_back(std::move(id));
        }
        const std::vector<std::string> date = wordsOf(p.birthDate);
        if (date.size() == 1 && date[0].size() == 8) {
            marks.push_back(date);
            marks.push_back({date[0].substr(0, 4), date[0].substr(4, 2), date[0].substr(6, 2)});
        }
        for (const std::string& w : wordsOf(p.name)) {
            const bool letters = std::all_of(w.begin(), w.end(), [](char c) {
                return std::isalpha(static_cast<unsigned char>(c));
            });
            if (letters && w.size() >= 3) marks.push_back({w});
        }
    }
    return marks;
}

bool namesThePatient(std::string_view part, const std::vector<std::vector<std::string>>& marks) {
    const std::vector<std::string> words = wordsOf(part);
    for (const auto& mark : marks)
        if (std::search(words.begin(), words.end(), mark.begin(), mark.end()) != words.end())
            return true;
    return false;
}

} // namespace

std::string withoutIdentity(const std::string& path, const Identity& identity, bool* changed) {
    const std::vector<std::vector<std::string>> marks = marksOf(identity);
    if (marks.empty()) return path;
    std::string out;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + begin, end - begin);
        if (namesThePatient(part, marks)) {
            out += "anonymous";
            if (changed) *changed = true;
        } else {
            out += part;
        }
        if (end < path.size()) out += '/';
        begin = end + 1;
    }
    return out;
}
