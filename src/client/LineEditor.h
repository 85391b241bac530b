// Line editing on the terminal, through libedit's readline-style callback interface: the arrow
// keys, Ctrl-A/E/W and the rest of the emacs bindings, history kept across runs, and tab
// completion. The program's own loop watches standard input and hands each key over, so the
// editor never blocks and what arrives from the chat is printed above the line being typed.
//
// libedit keeps its state in globals: only one LineEditor may exist at a time.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira::client {

// Where the history is kept: $XDG_STATE_HOME/velmira/history, or with XDG_STATE_HOME unset or
// not absolute, $HOME/.local/state/velmira/history. Empty when neither is known.
std::filesystem::path HistoryFile();

class LineEditor {
 public:
  struct Hooks {
    // A line was entered (UTF-8, without its line end). The editor is ready for the next one.
    std::function<void(const std::string&)> line;
    // Ctrl-D on an empty line.
    std::function<void()> end;
    // The candidates for tab completion of `word`, given the line before it (both UTF-8).
    std::function<std::vector<std::string>(std::string_view lineBeforeWord, std::string_view word)>
        complete;
  };

  // Takes over the terminal (standard input and output must be one) and shows the prompt. The
  // history is read from `history` when that names a file.
  LineEditor(std::string prompt, std::filesystem::path history, Hooks hooks);
  // Erases the prompt, gives the terminal back as it was and saves the history.
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Standard input is readable: takes what it holds, which may end a line.
  void ReadKey();

  // Writes `text` (whole lines) to `stream` above the prompt and draws the prompt and the line
  // being typed again below it, as they were.
  void Show(std::string_view text, std::FILE* stream);

  // Puts `text` into the line being typed, at the cursor, and redraws it: a line that could not
  // be sent comes back to be fixed rather than typed again.
  void Refill(const std::string& text);

 private:
  static void OnLine(char* line);
  static char** OnComplete(const char* word, int start, int end);
  static char* NextMatch(const char* word, int state);
  void EraseLine();

  std::string prompt_;
  std::filesystem::path history_;
  Hooks hooks_;
};

}  // namespace velmira::client
