// Messages joined from clauses: a clause joined to a text, and a text ended
// as a sentence, so that what one ends with ("is it plugged in?", a system
// message's own full stop) never meets the mark that joins the next ("?;",
// "..").
#ifndef CERTIS_TOOLS_COMMON_SENTENCES_H
#define CERTIS_TOOLS_COMMON_SENTENCES_H

#include <string>

// Whether `text` ends a sentence already: with '.', '?' or '!'.
bool endsSentence(const std::string& text);

// `text` and `clause` as one message: "text; clause", or where `text` ends a
// sentence, "text Clause", the clause a sentence of its own. Either may be
// empty.
std::string withClause(const std::string& text, const std::string& clause);

// `text` ended with a full stop, unless it ends a sentence already.
std::string sentence(const std::string& text);

#endif
