// Splitting a raw command line into arguments, the way the tool's callers
// on Windows expect it, independent of any C runtime's own rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvak {

// Splits a command line into its arguments, in the system's native form of
// text: UTF-16 on Windows, bytes elsewhere. The program's own name, the
// first word, is skipped and not returned; the result holds the arguments
// after it, in order.
//
//  - Leading spaces and tabs are skipped. The first word is everything up to
//    and including the next double quote when it begins with one, otherwise
//    everything up to the first space, tab or the end.
//  - The rest splits at runs of spaces and tabs.
//  - A double quote opens a quoted run, which ends at the next double quote
//    or at the end of the line; spaces and tabs in it belong to the argument.
//    The quotes themselves are dropped; touching pieces form one argument;
//    "" alone yields an empty argument.
//  - A backslash right before a double quote gives a literal double quote,
//    and neither opens nor closes a run. Every other backslash is kept as is.
//  - Asterisks and question marks are not expanded.
// Every character that matters to these rules is one unit, and every other
// unit is copied as it is: UTF-16 has no lead bytes of a double-byte code
// page whose second byte could pass for a backslash or a quote.
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);
std::vector<std::string> splitCommandLine(std::string_view commandLine);

}  // namespace tolvak
