#include "client/LineEditor.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "posix/Process.h"

namespace velmira::client {
namespace {

LineEditor* current = nullptr;

// Lines kept in the history file.
constexpr int HistoryLength = 1000;

// The candidates of the completion under way, handed to libedit one by one.
std::vector<std::string> matches;

// Characters of UTF-8 text: every byte but the continuation bytes. Wide characters count once,
// which is what the terminal does for the text the chat uses.
std::size_t CharactersOf(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::size_t TerminalColumns() {
  const auto size = posix::WindowSize(STDOUT_FILENO);
  if (!size || (*size).ws_col == 0) return 80;
  return (*size).ws_col;
}

// libedit decodes keys with the C library's multibyte functions: the terminal speaks UTF-8.
void UseUtf8Characters() {
  const char* locale = std::setlocale(LC_CTYPE, "");
  if (locale == nullptr || std::strcmp(::nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

void WriteOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::filesystem::path HistoryFile() {
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return state / "velmira" / "history";
}

LineEditor::LineEditor(std::string prompt, std::filesystem::path history, Hooks hooks)
    : prompt_(std::move(prompt)), history_(std::move(history)), hooks_(std::move(hooks)) {
  current = this;
  UseUtf8Characters();
  // The program's own handlers serve SIGINT and SIGTERM.
  rl_catch_signals = 0;
  rl_initialize();
  // Only blanks end a word: nicks may hold any other character.
  static char wordBreaks[] = " \t";
  rl_basic_word_break_characters = wordBreaks;
  rl_completer_word_break_characters = wordBreaks;
  rl_attempted_completion_function = OnComplete;
  using_history();
  stifle_history(HistoryLength);
  if (!history_.empty()) read_history(history_.c_str());
  rl_callback_handler_install(prompt_.c_str(), OnLine);
}

LineEditor::~LineEditor() {
  EraseLine();
  rl_callback_handler_remove();
  if (!history_.empty()) {
    // What was said in private is in there: the folder and the file are the user's alone.
    std::error_code ignored;
    std::filesystem::create_directories(history_.parent_path(), ignored);
    std::filesystem::permissions(history_.parent_path(), std::filesystem::perms::owner_all,
                                 ignored);
    if (posix::OpenForWriting(history_.string(), 0600)) write_history(history_.c_str());
  }
  clear_history();
  current = nullptr;
}

void LineEditor::ReadKey() { rl_callback_read_char(); }

// The cursor may stand rows below the prompt when the line wraps: go up to the prompt's row and
// clear from there to the end of the screen.
void LineEditor::EraseLine() {
  const std::size_t before =
      CharactersOf(prompt_) +
      CharactersOf(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_point)));
  const std::size_t rowsUp = before / TerminalColumns();
  std::string erase = rowsUp > 0 ? "\x1B[" + std::to_string(rowsUp) + "A" : "";
  erase += "\r\x1B[J";
  WriteOut(erase);
}

void LineEditor::Show(std::string_view text, std::FILE* stream) {
  EraseLine();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  rl_forced_update_display();
}

void LineEditor::Refill(const std::string& text) {
  rl_insert_text(text.c_str());
  WriteOut("\r\x1B[K");
  rl_forced_update_display();
}

void LineEditor::OnLine(char* line) {
  LineEditor* self = current;
  if (line == nullptr) {
    self->hooks_.end();
    return;
  }
  const std::string typed(line);
  std::free(line);
  if (typed.find_first_not_of(" \t") != std::string::npos) add_history(typed.c_str());
  // libedit leaves editing mode once a line is done: take it up again for the next one.
  rl_callback_handler_install(self->prompt_.c_str(), OnLine);
  self->hooks_.line(typed);
}

char** LineEditor::OnComplete(const char* word, int, int) {
  rl_attempted_completion_over = 1;  // no file names
  const std::string_view typed(rl_line_buffer, static_cast<std::size_t>(rl_point));
  const std::size_t wordLength = std::min(std::strlen(word), typed.size());
  matches = current->hooks_.complete(typed.substr(0, typed.size() - wordLength), word);
  if (matches.empty()) return nullptr;
  return rl_completion_matches(word, NextMatch);
}

// Called with state 0 for the first candidate, then with other values for the next ones.
char* LineEditor::NextMatch(const char*, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  return next < matches.size() ? ::strdup(matches[next++].c_str()) : nullptr;
}

}  // namespace velmira::client
