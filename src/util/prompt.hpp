// The yes/no prompt.
#pragma once

#include <istream>
#include <string_view>

namespace corvane::utils {

// Asks until the answer is in the yes list (true) or the no list (false). A prompt that is not
// empty is shown once first. An answer that cannot be read (empty line, two words, end of input)
// ends the process with status 1; the reason goes to the log only.
bool AskForConfirmation(std::string_view prompt);
bool AskForConfirmation(std::string_view prompt, std::istream& in);

}  // namespace corvane::utils
