#include "tools/common/Sentences.h"

bool endsSentence(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

std::string withClause(const std::string& text, const std::string& clause) {
    if (clause.empty())
        return text;
    if (text.empty())
        return clause;
    if (!endsSentence(text))
        return text + "; " + clause;
    std::string own = clause;
    if (own[0] >= 'a' && own[0] <= 'z')
        own[0] = static_cast<char>(own[0] - 'a' + 'A');
    return text + " " + own;
}

std::string sentence(const std::string& text) {
    return endsSentence(text) ? text : text + ".";
}
