// The terminal screen and the main loop of the Linux player.

#include "shell/linux/terminal_player.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvanelle {
namespace {

// Rows of the screen layout. The info lines start at kInfoRow, and the two bars and the quit hint
// sit below them; the status line always takes the terminal's last row.
constexpr int kInfoRow = 1, kTextColumn = 2;
constexpr int kRenderBarRow = 9, kPlayBarRow = 11, kQuitHintRow = 13;
constexpr int kBarWidthMax = 50;
constexpr int kEscape = 27, kCtrlC = 3, kCtrlU = 21;
constexpr char kPromptLabel[] = "Save WAV as: ";
constexpr char kPromptHint[] = "Enter: write the file   Esc: cancel   Ctrl-U: clear";
// Escape must come through quickly: it quits or cancels the prompt.
constexpr int kEscapeDelayMs = 25;

// Set by the signal handler; the main loop ends the program when it sees it.
volatile sig_atomic_t gSignal = 0;
// The write end of the wake pipe, kept in a global so that the signal handler can reach it; -1
// while no player is open.
int gWakeFd = -1;

// Records the signal and writes one byte to the wake pipe so that a poll in NextKey returns at
// once. errno is saved and restored because the interrupted code may still read it.
void OnSignal(int signal) {
  gSignal = signal;
  int saved = errno;
  char c = 's';
  if (gWakeFd >= 0) (void)!write(gWakeFd, &c, 1);
  errno = saved;
}

// Rows off the screen are skipped, and text is cut to the columns left from `column`.
void Put(int row, int column, const std::string& text, attr_t attributes = A_NORMAL) {
  if (row < 0 || row >= LINES || column >= COLS) return;
  attron(attributes);
  mvaddnstr(row, column, text.c_str(), COLS - column);
  attroff(attributes);
}

// Removes the last character of a UTF-8 string.
void EraseLastCharacter(std::string* s) {
  // Pops UTF-8 continuation bytes (10xxxxxx) until a lead or ASCII byte has been popped. For
  // example, "é" (0xC3 0xA9) loses 0xA9, then 0xC3, then stops.
  while (!s->empty()) {
    unsigned char c = static_cast<unsigned char>(s->back());
    s->pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

TerminalPlayer::TerminalPlayer() {
  // Non-blocking, so that Wake never blocks on a full pipe and the drain loop in ServeRequests
  // ends. If this fails, both ends are -1, Wake does nothing, and signals are only seen through
  // the 250 ms poll timeout.
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

TerminalPlayer::~TerminalPlayer() {
  Close();
  // Cleared before the pipe is closed so that the handler never writes to a closed descriptor.
  gWakeFd = -1;
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
}

void TerminalPlayer::Open() {
  gWakeFd = wakePipe_[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // sa_flags stays zero, so there is no SA_RESTART and a signal also interrupts the poll in
  // NextKey.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);
  // A write to a closed terminal must not kill the program before it has
  // seen the hang-up.
  signal(SIGPIPE, SIG_IGN);

  set_escdelay(kEscapeDelayMs);
  initscr();
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  // getch never waits; NextKey does its waiting in poll. Because of nonl, Enter arrives as '\r'.
  nodelay(stdscr, TRUE);
  curs_set(0);
  open_ = true;
  Draw();
}

// Safe to call twice; main calls it on error paths and after Run.
void TerminalPlayer::Close() {
  if (!open_) return;
  open_ = false;
  curs_set(1);
  endwin();
}

uint64_t TerminalPlayer::NowMs() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TerminalPlayer::Draw() {
  erase();
  for (size_t i = 0; i < std::size(kInfoLines); ++i)
    Put(kInfoRow + int(i), kTextColumn, kInfoLines[i], i == 0 ? A_BOLD : A_NORMAL);
  Put(kQuitHintRow, kTextColumn, "q or Esc quits");
  // erase cleared the bars, so the remembered values are reset to make DrawBars redraw both.
  shownRender_ = shownPlay_ = -1;
  DrawBars();
  DrawStatus();
}

void TerminalPlayer::DrawBar(int row, const char* label, int percent) {
  // At most 50 cells, shrinking so that 20 columns remain for the label and the number. With 80
  // columns and 37%, width is 50, filled is 18, and 32 dots follow.
  int width = std::min(kBarWidthMax, COLS - kTextColumn - 20);
  std::string text = label;
  if (width > 0) {
    int filled = percent * width / 100;
    text += " [" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]";
  }
  // " 100%" is the longest result: 5 characters plus the terminator.
  char number[8];
  std::snprintf(number, sizeof number, " %3d%%", percent);
  text += number;
  move(row, 0);
  clrtoeol();
  Put(row, kTextColumn, text);
}

void TerminalPlayer::DrawBars() {
  // The percentages come from the render and playback threads; only changed bars are redrawn.
  int render = renderPercent_.load(std::memory_order_relaxed);
  int play = playPercent_.load(std::memory_order_relaxed);
  if (render != shownRender_) DrawBar(kRenderBarRow, "Rendering", shownRender_ = render);
  if (play != shownPlay_) DrawBar(kPlayBarRow, "Playback ", shownPlay_ = play);
}

void TerminalPlayer::DrawStatus() {
  int row = std::max(LINES - 1, 0);
  if (prompting_) {
    move(row - 1, 0);
    clrtoeol();
    Put(row - 1, kTextColumn, kPromptHint);
  }
  move(row, 0);
  attron(A_REVERSE);
  hline(' ', COLS);
  std::string line(" ");
  if (prompting_) {
    line.append(kPromptLabel).append(promptText_);
    // A long name keeps its end in view, where the typing happens.
    size_t room = size_t(std::max(COLS - 3, 1));
    if (line.size() > room) line.replace(0, line.size() - room, "<");
  } else {
    line.append(status_);
  }
  mvaddnstr(row, 0, line.c_str(), COLS);
  attroff(A_REVERSE);
  if (prompting_) {
    curs_set(1);
    move(row, std::min(int(line.size()), COLS - 1));
  } else {
    curs_set(0);
  }
  refresh();
}

void TerminalPlayer::SetStatus(const char* text) {
  status_ = text;
  if (open_) DrawStatus();  // at once: a WAV write may hold the loop next
}

// A deadline checked by ServeRequests; it also shortens the poll timeout in NextKey.
void TerminalPlayer::StartPlayTimer(uint32_t delayMs) {
  timerArmed_ = true;
  timerDue_ = NowMs() + delayMs;
}

bool TerminalPlayer::StartPlayback(std::string* error) {
  // Opens the device each time; job_ is set by Run, so this needs Run to have started.
  if (!playback_.Open(error)) return false;
  playback_.Start(*job_, PlayProgress, this);
  return true;
}

void TerminalPlayer::WriteFinished() { beep(); }

// Runs on the playback thread. It only stores the value and wakes the main loop, which does all
// the curses drawing.
void TerminalPlayer::PlayProgress(void* context, int percent) {
  auto* self = static_cast<TerminalPlayer*>(context);
  self->playPercent_.store(percent, std::memory_order_relaxed);
  self->Wake();
}

void TerminalPlayer::SetRenderProgress(int percent) {
  renderPercent_.store(percent, std::memory_order_relaxed);
  Wake();
}

void TerminalPlayer::SendWriteMessage() {
  // Called from another thread; it blocks until the main loop has run WriteMessage. writeServed_
  // is never reset here, so only the first request is served and later calls return at once.
  std::unique_lock<std::mutex> lock(writeMutex_);
  writeRequested_ = true;
  Wake();
  writeDone_.wait(lock, [this] { return writeServed_; });
}

void TerminalPlayer::Wake() {
  char c = 'w';
  // A full pipe already holds a wake-up.
  if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], &c, 1);
}

void TerminalPlayer::ServeRequests() {
  char drain[64];
  // The pipe is drained first, so a wake-up written while serving causes another pass.
  while (read(wakePipe_[0], drain, sizeof drain) > 0) {
  }
  DrawBars();
  bool write;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    write = writeRequested_ && !writeServed_;
  }
  if (write) {
    logic_->WriteMessage();
    std::lock_guard<std::mutex> lock(writeMutex_);
    writeServed_ = true;
    writeDone_.notify_all();
  }
  if (timerArmed_ && NowMs() >= timerDue_) logic_->TimerFired();
  refresh();
}

TerminalPlayer::Wait TerminalPlayer::NextKey(int* key) {
  for (;;) {
    if (gSignal) return Wait::kQuit;
    ServeRequests();
    int k = getch();
    if (k == KEY_RESIZE) {
      Draw();
      continue;
    }
    if (k != ERR) {
      *key = k;
      return Wait::kKey;
    }
    int timeout = 250;  // a resize or a lost wake-up is seen within this
    if (timerArmed_) {
      uint64_t now = NowMs();
      // For example, a timer due in 100 ms polls for 100 ms, and one already due polls for 0 ms.
      timeout = timerDue_ <= now ? 0 : int(std::min<uint64_t>(timerDue_ - now, uint64_t(timeout)));
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    poll(fds, 2, timeout);
    // A hung-up terminal ends the program like the close box.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Wait::kQuit;
  }
}

// Reads keys through NextKey, so the bars, the timer and write requests are still served while the
// user types.
bool TerminalPlayer::AskSaveName(std::string* name) {
  prompting_ = true;
  promptText_ = *name;
  Draw();
  bool accepted = false;
  for (;;) {
    int key;
    if (NextKey(&key) == Wait::kQuit) {
      // Run checks gSignal after SaveCommand and ends the program.
      gSignal = gSignal ? gSignal : SIGTERM;  // Run ends the program next
      break;
    }
    if (key == kEscape) break;
    if (key == '\r' || key == '\n' || key == KEY_ENTER) {
      if (promptText_.empty()) continue;  // there is no file without a name
      *name = promptText_;
      accepted = true;
      break;
    }
    if (key == KEY_BACKSPACE || key == 127 || key == 8) {
      EraseLastCharacter(&promptText_);
    } else if (key == kCtrlU) {
      promptText_.clear();
    } else if (key == kCtrlC) {
      gSignal = SIGINT;
      break;
    } else if (key >= 32 && key < 256 && key != 127 && promptText_.size() < kMaxWavFileNameBytes) {
      promptText_ += char(key);
    }
    DrawStatus();
  }
  prompting_ = false;
  Draw();
  return accepted;
}

void TerminalPlayer::Run(PlayerLogic& logic, const RenderJob& job) {
  // Kept for ServeRequests and StartPlayback, which need the logic and the job.
  logic_ = &logic;
  job_ = &job;
  for (;;) {
    int key;
    if (NextKey(&key) == Wait::kQuit || gSignal) return;
    switch (key) {
      case KEY_F(6):
        logic.PlayCommand();
        break;
      case KEY_F(7):
        logic.SaveCommand();
        // A quit or Ctrl-C inside the save prompt sets gSignal.
        if (gSignal) return;
        break;
      case 'q':
      case 'Q':
      case kEscape:
      case kCtrlC:
        return;
      default:
        break;  // every other key leaves the screen as it is
    }
  }
}

}  // namespace corvanelle
