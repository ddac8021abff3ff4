// player_driver.exe: drives the Windows player from outside, as an
// accessibility tool would: it finds the player's windows, reads the
// information text, the status line (SB_GETTEXT) and the progress bars
// (PBM_GETPOS), presses keys by message and fills in the Save dialog. Each
// scenario starts a fresh player, checks what a user would see and closes
// the window at the end. Prints one line per check and exits non-zero if
// any failed.

#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Printed for --help or any unusable arguments; --hold and its number may appear among the other
// arguments.
const char kUsage[] =
    "usage: player_driver PLAYER.exe SCENARIO [FILE] [--hold SECONDS]\n"
    "\n"
    "Scenarios:\n"
    "  window               window, text, controls and status; the render bar\n"
    "                       reaches 100; other keys change nothing\n"
    "  save FILE            F7 after rendering, FILE in the Save dialog:\n"
    "                       the file is written; later keys do nothing\n"
    "  save-existing FILE   the same onto an existing FILE: the write fails\n"
    "  save-no-room FILE    the same where FILE does not fit: the write fails\n"
    "  save-killed FILE     F7 after rendering, FILE in the Save dialog, and the\n"
    "                       player killed while it writes: no partial FILE\n"
    "                       (the caller compares FILE, if there, with the\n"
    "                       whole file)\n"
    "  save-queued FILE     F7 while rendering is held: the write waits for\n"
    "                       the end of rendering, then happens once\n"
    "  play                 F6 at once: playback starts after the hold-off\n"
    "                       and the play bar moves (to 100 for a short song)\n"
    "  play-late            F6 ten seconds after start-up: playback starts\n"
    "                       at once\n"
    "  close-queued FILE    F7 while rendering is held, then the window is\n"
    "                       closed: the player ends and writes nothing\n"
    "  play-no-device       F6 without a usable audio device: the status\n"
    "                       says so; a cancelled Save dialog changes nothing\n"
    "  damaged-song         a player whose packed song is damaged: the status\n"
    "                       says so, nothing renders, F6 and F7 do nothing\n"
    "  --hold SECONDS       keep the player open this long before closing it\n";

// The whole text the information window must show, compared exactly, trailing line breaks
// included.
const wchar_t kInfoText[] =
    L"Corvanelle\r\n"
    L"~~ by zembrot\r\n"
    L"https://corvanelle.example/\r\n"
    L"released @ Vorlund 2019\r\n"
    L"\r\n"
    L"- Press F6 to play\r\n"
    L"- Press F7 to write .WAV file\r\n"
    L"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";

const wchar_t kPrecalculating[] = L"Precalculating...";
const wchar_t kStillPrecalculating[] = L"Still precalculating...";
const wchar_t kPlaying[] = L"Playing...";
const wchar_t kWriteQueued[] = L"Writing queued till rendering completes...";
const wchar_t kWritten[] = L"WAV writing complete.";
const wchar_t kWriteFailed[] = L"WAV Writing failed :(";
// Only a prefix: the player follows it with a reason, so ScenarioPlayNoDevice matches the start of
// the status.
const wchar_t kNoAudio[] = L"No audio output - cannot play: ";

// Bound for each message sent to the player; on time-out or a hung player Send returns -1.
constexpr DWORD kReplyTimeoutMs = 5000;
constexpr DWORD kPollMs = 20;
// Rendering the song under Wine on a slow machine.
constexpr DWORD kRenderTimeoutMs = 240000;
// How long playback is watched at most.
constexpr DWORD kPlayWatchMs = 30000;

int gPassed = 0, gFailed = 0;

// Prints "ok - what" or "FAIL - what", with any detail in parentheses.
void Check(bool ok, const char* what, const std::wstring& detail = L"") {
  (ok ? gPassed : gFailed) += 1;
  std::printf("%s - %s", ok ? "ok" : "FAIL", what);
  if (!detail.empty()) std::printf(" (%ls)", detail.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Shows CR and LF as \r and \n, so multi-line text fits on one result line.
std::wstring Quoted(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    if (c == L'\r') out += L"\\r";
    else if (c == L'\n') out += L"\\n";
    else out += c;
  }
  return out + L"\"";
}

struct Player {
  PROCESS_INFORMATION process{};
  HANDLE heldRenderThread = nullptr;
  HWND info = nullptr, renderBar = nullptr, playBar = nullptr, status = nullptr;
  // Allocated by StatusText on first use inside the player's address space and reused for every
  // later read.
  void* remote = nullptr;  // a buffer in the player for SB_GETTEXTW
};

// The image range of the player's executable, to tell its own threads from
// any the system starts in the process.
struct ImageRange {
  uintptr_t base = 0, end = 0;
};

ImageRange ReadImageRange(HANDLE process, void* base) {
  // On a failed read the range stays empty (end equals base), so no thread start can fall inside
  // it.
  ImageRange range{uintptr_t(base), uintptr_t(base)};
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS64 nt{};
  SIZE_T n = 0;
  // The NT headers start at the DOS header's e_lfanew offset and are read in their 64-bit layout;
  // SizeOfImage gives the end of the range.
  if (ReadProcessMemory(process, base, &dos, sizeof dos, &n) &&
      ReadProcessMemory(process, static_cast<char*>(base) + dos.e_lfanew, &nt, sizeof nt, &n))
    range.end = range.base + nt.OptionalHeader.SizeOfImage;
  return range;
}

// Runs the player under the debugger interface until it creates its first
// thread of its own, the render thread, suspends that thread and detaches:
// rendering then stays where it is until ResumeThread.
bool LaunchHoldingRender(const std::string& commandLine, Player* p) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  // DEBUG_ONLY_THIS_PROCESS reports the player's own events and none from processes it starts.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &startup, &p->process))
    return false;
  // Detaching later must leave the player running rather than end it.
  DebugSetProcessKillOnExit(FALSE);
  ImageRange image;
  for (;;) {
    DEBUG_EVENT event{};
    // Sixty seconds without any debug event ends the launch with false.
    if (!WaitForDebugEvent(&event, 60000)) return false;
    DWORD continueStatus = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // The process-creation event comes first and gives the image base, so the range is known
        // before any thread event.
        image = ReadImageRange(event.u.CreateProcessInfo.hProcess, event.u.CreateProcessInfo.lpBaseOfImage);
        // File handles handed over in debug events belong to the debugger and are closed here.
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case CREATE_THREAD_DEBUG_EVENT: {
        uintptr_t start = uintptr_t(event.u.CreateThread.lpStartAddress);
        // Only the first thread that starts inside the executable's image is held; threads
        // starting elsewhere, such as in system libraries, run on.
        if (!p->heldRenderThread && start >= image.base && start < image.end) {
          // A handle of its own that stays usable after the debug session ends.
          DuplicateHandle(GetCurrentProcess(), event.u.CreateThread.hThread, GetCurrentProcess(),
                          &p->heldRenderThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
          // Suspended while the process is still stopped at this event, before the thread can run
          // any of its code.
          SuspendThread(p->heldRenderThread);
        }
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        // Breakpoints, such as the loader's first one, continue as handled; any other exception
        // goes back to the player as if no debugger were there.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
          continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        // The player ended before creating a thread of its own: nothing can be held.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return false;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    // The debugger detaches as soon as the thread is held, and the launch succeeds only if the
    // detach does.
    if (p->heldRenderThread) return DebugActiveProcessStop(p->process.dwProcessId) != 0;
  }
}

bool Launch(const std::string& commandLine, Player* p) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  // The plain launch: no debugger, and rendering runs from the start.
  return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &p->process) !=
         0;
}

std::string ClassOf(HWND window) {
  // Class names longer than 63 characters are cut short; the names compared here are shorter.
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

struct WindowSearch {
  DWORD processId;
  const char* className;
  HWND found;
};

BOOL CALLBACK MatchTopLevel(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // Windows of other processes and hidden ones are skipped; TRUE lets the enumeration go on.
  if (pid != search->processId || !IsWindowVisible(window)) return TRUE;
  if (_stricmp(ClassOf(window).c_str(), search->className) != 0) return TRUE;
  search->found = window;
  // FALSE stops the enumeration at the first match.
  return FALSE;
}

HWND FindTopLevel(DWORD processId, const char* className) {
  WindowSearch search{processId, className, nullptr};
  EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForTopLevel(DWORD processId, const char* className, DWORD timeoutMs) {
  // Checks once more after the time-out is reached, so even a zero time-out makes one search; the
  // total wait is about the time-out plus one poll.
  for (DWORD waited = 0;; waited += kPollMs) {
    if (HWND found = FindTopLevel(processId, className)) return found;
    if (waited >= timeoutMs) return nullptr;
    Sleep(kPollMs);
  }
}

// A child's rectangle in its parent's client coordinates.
RECT ChildRect(HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  // Mapping two points converts both corners of the rectangle at once.
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

BOOL CALLBACK SortChild(HWND child, LPARAM context) {
  auto* p = reinterpret_cast<Player*>(context);
  std::string name = ClassOf(child);
  if (_stricmp(name.c_str(), "msctls_progress32") == 0) {
    (ChildRect(child).top < 170 ? p->renderBar : p->playBar) = child;
  } else if (_stricmp(name.c_str(), "msctls_statusbar32") == 0) {
    p->status = child;
  }
  return TRUE;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  // SMTO_ABORTIFHUNG returns at once if the player is hung; a failure or time-out becomes -1.
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kReplyTimeoutMs, &result)) return -1;
  return LRESULT(result);
}

std::wstring WindowText(HWND window) {
  LRESULT length = Send(window, WM_GETTEXTLENGTH, 0, 0);
  if (length < 0) return L"<no answer>";
  // Two spare characters beyond the reported length, with the terminator already in place.
  std::vector<wchar_t> text(size_t(length) + 2, 0);
  Send(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  return text.data();
}

// The status bar's text. SB_GETTEXTW writes to an address in the player,
// so the text goes through a buffer allocated there.
std::wstring StatusText(Player& p) {
  constexpr size_t kChars = 512;
  // The first call allocates the buffer; it is never freed here and lasts as long as the player.
  if (!p.remote) {
    p.remote = VirtualAllocEx(p.process.hProcess, nullptr, kChars * sizeof(wchar_t), MEM_COMMIT | MEM_RESERVE,
                              PAGE_READWRITE);
    if (!p.remote) return L"<no remote buffer>";
  }
  // SB_GETTEXTLENGTH keeps the length in the low word; the high word holds the part's drawing
  // type.
  LRESULT length = Send(p.status, SB_GETTEXTLENGTHW, 0, 0);
  if (length < 0) return L"<no answer>";
  // The text and its terminator must fit the remote buffer.
  if (LOWORD(length) >= kChars) return L"<too long>";
  if (Send(p.status, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(p.remote)) < 0) return L"<no answer>";
  wchar_t text[kChars] = {};
  SIZE_T n = 0;
  // Reads the length plus the terminator out of the player's memory.
  ReadProcessMemory(p.process.hProcess, p.remote, text, (LOWORD(length) + 1) * sizeof(wchar_t), &n);
  // Terminated here as well, in case the read fell short.
  text[kChars - 1] = 0;
  return text;
}

// A bar that gives no answer reads as -1, below any position waited for.
int BarPosition(HWND bar) { return int(Send(bar, PBM_GETPOS, 0, 0)); }

// Posted, not sent, so the driver never waits on the player's key handling; an lParam of 1 is a
// repeat count of one.
void PressKey(Player& p, WPARAM key) { PostMessageW(p.info, WM_KEYDOWN, key, 1); }

// Polls the status until it reads `expected`; false after `timeoutMs`.
bool WaitForStatus(Player& p, const wchar_t* expected, DWORD timeoutMs, std::wstring* last) {
  for (DWORD waited = 0;; waited += kPollMs) {
    *last = StatusText(p);
    if (*last == expected) return true;
    if (waited >= timeoutMs) return false;
    Sleep(kPollMs);
  }
}

bool WaitForBar(HWND bar, int atLeast, DWORD timeoutMs, int* last) {
  for (DWORD waited = 0;; waited += kPollMs) {
    *last = BarPosition(bar);
    if (*last >= atLeast) return true;
    if (waited >= timeoutMs) return false;
    Sleep(kPollMs);
  }
}

bool Attach(Player& p) {
  // The player's main window is itself a top-level Edit control.
  p.info = WaitForTopLevel(p.process.dwProcessId, "Edit", 30000);
  Check(p.info != nullptr, "the player opens its window, an EDIT control");
  if (!p.info) return false;
  // The controls are created just after the window.
  for (DWORD waited = 0; waited < 10000; waited += kPollMs) {
    // Enumerated again until all three controls are seen; fields SortChild has set stay set.
    EnumChildWindows(p.info, SortChild, reinterpret_cast<LPARAM>(&p));
    if (p.renderBar && p.playBar && p.status) break;
    Sleep(kPollMs);
  }
  Check(p.renderBar && p.playBar && p.status, "two progress bars and a status bar");
  return p.renderBar && p.playBar && p.status;
}

// After an accepted command, F6 and F7 change nothing and open no dialog.
void CheckKeysIgnored(Player& p, const wchar_t* status) {
  // F6 is checked only if nothing was playing before, since a running play bar would move anyway.
  int playBefore = BarPosition(p.playBar);
  PressKey(p, VK_F6);
  PressKey(p, VK_F7);
  // Time for the player to react to either key before anything is looked at.
  Sleep(1500);
  // "#32770" is the class of dialog boxes, so the Save dialog would show up under it.
  Check(FindTopLevel(p.process.dwProcessId, "#32770") == nullptr, "F7 opens no dialog now");
  std::wstring now = StatusText(p);
  Check(now == status, "F6 and F7 leave the status as it was", Quoted(now));
  if (playBefore == 0) Check(BarPosition(p.playBar) == 0, "F6 starts no playback now");
}

// Closing the window ends the program.
void Close(Player& p) {
  PostMessageW(p.info, WM_CLOSE, 0, 0);
  // Fifteen seconds for the player to end; if it has not, it is killed so that no player is left
  // behind.
  bool ended = WaitForSingleObject(p.process.hProcess, 15000) == WAIT_OBJECT_0;
  Check(ended, "closing the window ends the player");
  if (!ended) TerminateProcess(p.process.hProcess, 1);
}

// Declared early because SaveAs lists the dialog's controls when it finds no file name field.
std::wstring ChildList(HWND window);

BOOL CALLBACK FindEdit(HWND child, LPARAM context) {
  if (_stricmp(ClassOf(child).c_str(), "Edit") != 0) return TRUE;
  *reinterpret_cast<HWND*>(context) = child;
  return FALSE;
}

// Names `path` in the Save dialog and presses Save.
bool SaveAs(Player& p, const std::wstring& path) {
  PressKey(p, VK_F7);
  HWND dialog = WaitForTopLevel(p.process.dwProcessId, "#32770", 30000);
  Check(dialog != nullptr, "F7 opens the Save dialog");
  if (!dialog) return false;
  wchar_t title[64] = {};
  GetWindowTextW(dialog, title, 64);
  Check(std::wcscmp(title, L"SAV the WAV") == 0, "the dialog's title", Quoted(title));
  // The file name field: the edit box inside combo box cmb13 (0x47C), or
  // the plain edit box edt1 (0x480) of older dialogs.
  HWND field = nullptr;
  if (HWND combo = GetDlgItem(dialog, 0x47C)) EnumChildWindows(combo, FindEdit, reinterpret_cast<LPARAM>(&field));
  if (!field) field = GetDlgItem(dialog, 0x480);
  Check(field != nullptr, "the dialog has a file name field", field ? L"" : ChildList(dialog));
  if (!field) return false;
  std::wstring proposed = WindowText(field);
  Check(proposed == L"zembrot-Corvanelle.wav", "the proposed file name", Quoted(proposed));
  // Replaces the proposed name with the test's path; sent and waited for before Save is pressed.
  Send(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
  HWND save = GetDlgItem(dialog, IDOK);
  // IDOK counts as the Save button only if it is a Button control.
  if (save && _stricmp(ClassOf(save).c_str(), "Button") != 0) save = nullptr;
  Check(save != nullptr, "the dialog has a Save button");
  if (!save) return false;
  // The click is posted, and the dialog's closing is then watched by polling IsWindow for up to 30
  // seconds.
  PostMessageW(save, BM_CLICK, 0, 0);
  for (DWORD waited = 0; IsWindow(dialog); waited += kPollMs) {
    if (waited >= 30000) {
      Check(false, "the Save button closes the dialog");
      return false;
    }
    Sleep(kPollMs);
  }
  return true;
}

BOOL CALLBACK ListChild(HWND child, LPARAM context) {
  wchar_t entry[96];
  // Builds entries such as "0x480 Edit", with ", " before all but the first.
  std::swprintf(entry, 96, L"%ls0x%X %hs", reinterpret_cast<std::wstring*>(context)->empty() ? L"" : L", ",
                unsigned(GetDlgCtrlID(child)), ClassOf(child).c_str());
  *reinterpret_cast<std::wstring*>(context) += entry;
  return TRUE;
}

// The identifiers and classes of a window's controls, for failure messages.
std::wstring ChildList(HWND window) {
  std::wstring list;
  EnumChildWindows(window, ListChild, reinterpret_cast<LPARAM>(&list));
  return list;
}

// Opens the Save dialog with F7 and cancels it.
bool CancelSave(Player& p) {
  PressKey(p, VK_F7);
  HWND dialog = WaitForTopLevel(p.process.dwProcessId, "#32770", 30000);
  Check(dialog != nullptr, "F7 opens the Save dialog");
  if (!dialog) return false;
  HWND cancel = GetDlgItem(dialog, IDCANCEL);
  Check(cancel != nullptr, "the dialog has a Cancel button");
  if (!cancel) return false;
  PostMessageW(cancel, BM_CLICK, 0, 0);
  for (DWORD waited = 0; IsWindow(dialog); waited += kPollMs) {
    if (waited >= 30000) {
      Check(false, "the Cancel button closes the dialog");
      return false;
    }
    Sleep(kPollMs);
  }
  return true;
}

std::wstring Widen(const char* s) {
  std::wstring w;
  while (*s) w += wchar_t(static_cast<unsigned char>(*s++));
  return w;
}

void ScenarioWindow(Player& p) {
  std::wstring text = WindowText(p.info);
  Check(text == kInfoText, "the window shows the information text", text == kInfoText ? L"" : Quoted(text));
  LONG style = GetWindowLongW(p.info, GWL_STYLE);
  // All these style bits must be set; any others are allowed.
  LONG wanted = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | ES_READONLY | ES_MULTILINE;
  wchar_t styleText[16];
  std::swprintf(styleText, 16, L"0x%08lX", static_cast<unsigned long>(style));
  Check((style & wanted) == wanted, "the window is a visible, read-only multi-line text box with a title bar and system menu", styleText);
  RECT window{};
  GetWindowRect(p.info, &window);
  // GetWindowRect gives screen coordinates, so the window must sit at the screen's top-left
  // corner.
  Check(window.left == 0 && window.top == 0 && window.right == 500 && window.bottom == 350,
        "the window is at (0, 0), 500 x 350");
  RECT render = ChildRect(p.renderBar), play = ChildRect(p.playBar);
  Check(render.left == 50 && render.top == 140 && render.right == 450 && render.bottom == 190,
        "the render bar is at (50, 140), 400 x 50");
  Check(play.left == 50 && play.top == 200 && play.right == 450 && play.bottom == 250,
        "the play bar is at (50, 200), 400 x 50");
  std::wstring status = StatusText(p);
  Check(status == kPrecalculating, "the status reads \"Precalculating...\"", Quoted(status));
  int position = 0;
  // The render bar reaching 100 must leave the status unchanged, as the check after it asserts.
  bool rendered = WaitForBar(p.renderBar, 100, kRenderTimeoutMs, &position);
  Check(rendered, "the render bar reaches 100", std::to_wstring(position));
  status = StatusText(p);
  Check(status == kPrecalculating, "the end of rendering changes no text", Quoted(status));
  Check(BarPosition(p.playBar) == 0, "the play bar stays at 0");
  // Other keys reach the text box, which stays read-only.
  PostMessageW(p.info, WM_KEYDOWN, 'A', 1);
  PostMessageW(p.info, WM_CHAR, 'a', 1);
  PostMessageW(p.info, WM_KEYDOWN, VK_DELETE, 1);
  PostMessageW(p.info, WM_KEYDOWN, VK_F5, 1);
  Sleep(500);
  Check(WindowText(p.info) == kInfoText, "other keys leave the text as it was");
  Check(StatusText(p) == kPrecalculating, "other keys leave the status as it was");
}

void ScenarioSave(Player& p, const std::wstring& path, bool fails) {
  int position = 0;
  bool rendered = WaitForBar(p.renderBar, 100, kRenderTimeoutMs, &position);
  Check(rendered, "rendering finishes", std::to_wstring(position));
  if (!SaveAs(p, path)) return;
  std::wstring status;
  // save-existing and save-no-room expect the failure text; save expects success.
  const wchar_t* expected = fails ? kWriteFailed : kWritten;
  bool shown = WaitForStatus(p, expected, 60000, &status);
  Check(shown,
        fails ? "the status reads \"WAV Writing failed :(\"" : "the status reads \"WAV writing complete.\"",
        Quoted(status));
  CheckKeysIgnored(p, expected);
}

// The temporary file the player writes before the file gets its name:
// ".NAME.partial-" and a unique part, in the same folder.
bool PartialFileExists(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  // The folder keeps its trailing separator, so the pattern below is folder + ".NAME.partial-*".
  std::wstring folder = cut == std::wstring::npos ? L"" : path.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  WIN32_FIND_DATAW found{};
  // Any name with the prefix counts, whatever its unique part.
  HANDLE search = FindFirstFileW((folder + L"." + name + L".partial-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

void ScenarioSaveKilled(Player& p, const std::wstring& path) {
  int position = 0;
  bool rendered = WaitForBar(p.renderBar, 100, kRenderTimeoutMs, &position);
  Check(rendered, "rendering finishes", std::to_wstring(position));
  if (!SaveAs(p, path)) return;
  // The main thread writes now and answers no message until it is done, so
  // the write shows only as the temporary file.
  bool writing = false;
  // Polled about every millisecond so that a short write is still caught while the temporary file
  // exists.
  for (DWORD waited = 0; waited < 60000 && !writing; waited += 1) {
    writing = PartialFileExists(path);
    if (!writing) Sleep(1);
  }
  Check(writing, "the player writes a temporary file");
  // A delay of 0 to 39 ms moves the kill to different points of the write from run to run.
  Sleep(GetTickCount() % 40);
  TerminateProcess(p.process.hProcess, 9);
  WaitForSingleObject(p.process.hProcess, 15000);
  bool named = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  // Reported, not checked: either outcome is allowed, and the caller compares the file when it is
  // there.
  std::printf("the kill came %s\n", named ? "after the file got its name" : "before the file got its name");
}

void ScenarioSaveQueued(Player& p, const std::wstring& path) {
  Check(p.heldRenderThread != nullptr, "rendering is held");
  if (!SaveAs(p, path)) return;
  std::wstring status;
  bool queued = WaitForStatus(p, kWriteQueued, 10000, &status);
  Check(queued, "the status reads \"Writing queued till rendering completes...\"",
        Quoted(status));
  // Rendering is held, so the bar must still be below 100.
  int position = BarPosition(p.renderBar);
  Check(position < 100, "rendering is still running", std::to_wstring(position));
  Check(GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES, "no file is written yet");
  // Keys while the write is queued do nothing.
  CheckKeysIgnored(p, kWriteQueued);
  // Lets rendering finish, after which the queued write must run once.
  ResumeThread(p.heldRenderThread);
  bool written = WaitForStatus(p, kWritten, kRenderTimeoutMs, &status);
  Check(written, "after rendering the status reads \"WAV writing complete.\"",
        Quoted(status));
  Check(BarPosition(p.renderBar) == 100, "the render bar reaches 100");
  CheckKeysIgnored(p, kWritten);
}

void ScenarioCloseQueued(Player& p, const std::wstring& path) {
  Check(p.heldRenderThread != nullptr, "rendering is held");
  // Let rendering get somewhere, then hold it again.
  ResumeThread(p.heldRenderThread);
  Sleep(30);
  SuspendThread(p.heldRenderThread);
  if (!SaveAs(p, path)) return;
  std::wstring status;
  bool queued = WaitForStatus(p, kWriteQueued, 10000, &status);
  Check(queued, "the status reads \"Writing queued till rendering completes...\"", Quoted(status));
  // Close() checks that the player ends; the caller checks for the file.
}

void ScenarioPlay(Player& p) {
  ULONGLONG pressed = GetTickCount64();
  PressKey(p, VK_F6);
  std::wstring status;
  // F6 during rendering and the hold-off must first show "Still precalculating...".
  bool pending = WaitForStatus(p, kStillPrecalculating, 5000, &status);
  Check(pending, "F6 at once: \"Still precalculating...\"", Quoted(status));
  // F7 while playback is pending does nothing either.
  PressKey(p, VK_F7);
  Sleep(300);
  Check(FindTopLevel(p.process.dwProcessId, "#32770") == nullptr, "F7 after F6 opens no dialog");
  bool playing = WaitForStatus(p, kPlaying, 20000, &status);
  Check(playing, "then \"Playing...\"", Quoted(status));
  ULONGLONG waited = GetTickCount64() - pressed;
  // F6 came within moments of start-up, so playback starts close to eight
  // seconds later; the margin covers finding the window.
  Check(waited >= 5000, "playback waits for the hold-off after start-up", std::to_wstring(waited) + L" ms");
  int position = 0;
  bool moving = WaitForBar(p.playBar, 1, 10000, &position);
  Check(moving, "the play bar moves", std::to_wstring(position));
  CheckKeysIgnored(p, kPlaying);
  // A short song is played to the end; a long one is closed while it plays.
  int moved = position;
  bool ended = WaitForBar(p.playBar, 100, kPlayWatchMs, &position);
  if (ended)
    Check(true, "the play bar reaches 100 at the end of the song");
  else
    Check(position > moved, "the play bar keeps moving", std::to_wstring(moved) + L" -> " + std::to_wstring(position));
  Check(StatusText(p) == kPlaying, "the status stays \"Playing...\"");
}

void ScenarioPlayLate(Player& p) {
  // Ten seconds after start-up, so the hold-off is over before F6.
  Sleep(10000);
  ULONGLONG pressed = GetTickCount64();
  PressKey(p, VK_F6);
  std::wstring status;
  bool playing = WaitForStatus(p, kPlaying, 20000, &status);
  ULONGLONG waited = GetTickCount64() - pressed;
  Check(playing, "F6 after the hold-off: \"Playing...\"", Quoted(status));
  // The timer's delay is 10 ms; the bound only tells it from the hold-off.
  Check(waited < 4000, "playback starts without a second hold-off", std::to_wstring(waited) + L" ms");
  int position = 0;
  bool moving = WaitForBar(p.playBar, 1, 10000, &position);
  Check(moving, "the play bar moves", std::to_wstring(position));
  CheckKeysIgnored(p, kPlaying);
}

void ScenarioDamagedSong(Player& p) {
  std::wstring status;
  bool shown = WaitForStatus(p, L"Damaged song data: it does not unpack", 10000, &status);
  Check(shown, "the status says that the song data is damaged", Quoted(status));
  Sleep(2000);
  Check(BarPosition(p.renderBar) == 0, "nothing renders");
  // After a successful wait, status holds the damaged-song message, so keys must leave exactly
  // that.
  CheckKeysIgnored(p, status.c_str());
}

void ScenarioPlayNoDevice(Player& p) {
  PressKey(p, VK_F6);
  std::wstring status;
  bool pending = WaitForStatus(p, kStillPrecalculating, 5000, &status);
  Check(pending, "F6 at once: \"Still precalculating...\"", Quoted(status));
  bool failed = false;
  for (DWORD waited = 0; waited < 20000 && !failed; waited += kPollMs) {
    status = StatusText(p);
    // The status only has to begin with kNoAudio; the reason after it is free.
    failed = status.compare(0, std::wcslen(kNoAudio), kNoAudio) == 0;
    if (!failed) Sleep(kPollMs);
  }
  Check(failed, "the status says that there is no audio output", Quoted(status));
  Check(BarPosition(p.playBar) == 0, "the play bar stays at 0");
  // Nothing was played, so the run's one action is still open; a cancelled
  // Save dialog leaves everything as it was.
  if (CancelSave(p)) {
    std::wstring after = StatusText(p);
    Check(after == status, "cancelling the dialog leaves the status as it was", Quoted(after));
    Check(CancelSave(p), "F7 still opens the dialog after a cancel");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  DWORD holdMs = 0;
  // --hold is taken only when a number follows it, then removed so the positional arguments line
  // up; a value that is not a number gives 0, no hold.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--hold") {
      holdMs = DWORD(std::atoi(args[i + 1].c_str())) * 1000;
      args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
      break;
    }
  }
  // "--help" alone prints to stdout and exits 0; other short argument lists exit 2.
  if (args.size() < 2 || args[0] == "--help") {
    std::fputs(kUsage, args.empty() || args[0] != "--help" ? stderr : stdout);
    return args.size() == 1 && args[0] == "--help" ? 0 : 2;
  }
  const std::string& scenario = args[1];
  struct Scenario {
    const char* name;
    bool holdsRender;  // started with the render thread held
    void (*run)(Player&, const std::wstring& file);  // file empty for those without one
    bool takesFile;
  };
  // Lambdas adapt scenarios that take no file; save-existing and save-no-room share ScenarioSave,
  // both expecting the write to fail.
  static const Scenario kScenarios[] = {
      {"window", false, [](Player& p, const std::wstring&) { ScenarioWindow(p); }, false},
      {"save", false, [](Player& p, const std::wstring& f) { ScenarioSave(p, f, false); }, true},
      {"save-existing", false, [](Player& p, const std::wstring& f) { ScenarioSave(p, f, true); }, true},
      {"save-no-room", false, [](Player& p, const std::wstring& f) { ScenarioSave(p, f, true); }, true},
      {"save-killed", false, ScenarioSaveKilled, true},
      {"save-queued", true, ScenarioSaveQueued, true},
      {"close-queued", true, ScenarioCloseQueued, true},
      {"play", false, [](Player& p, const std::wstring&) { ScenarioPlay(p); }, false},
      {"play-late", false, [](Player& p, const std::wstring&) { ScenarioPlayLate(p); }, false},
      {"play-no-device", false, [](Player& p, const std::wstring&) { ScenarioPlayNoDevice(p); }, false},
      {"damaged-song", false, [](Player& p, const std::wstring&) { ScenarioDamagedSong(p); }, false},
  };
  const Scenario* chosen = nullptr;
  for (const Scenario& s : kScenarios)
    if (scenario == s.name) chosen = &s;
  // An unknown scenario, or one with the wrong number of arguments for takesFile, prints the usage
  // and exits 2.
  if (!chosen || args.size() != (chosen->takesFile ? 3u : 2u)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::wstring file = chosen->takesFile ? Widen(args[2].c_str()) : L"";

  Player p;
  // The player's path is quoted so that a path with spaces stays one argument.
  std::string commandLine = "\"" + args[0] + "\"";
  bool started = chosen->holdsRender ? LaunchHoldingRender(commandLine, &p) : Launch(commandLine, &p);
  if (!started) {
    std::fprintf(stderr, "player_driver: cannot start %s (error %lu)\n", args[0].c_str(), GetLastError());
    return 1;
  }
  if (Attach(p)) {
    chosen->run(p, file);
    if (holdMs) {
      std::printf("holding the window for %lu s\n", holdMs / 1000);
      std::fflush(stdout);
      Sleep(holdMs);
    }
    bool closeWhileQueued = scenario == "close-queued";
    // Every other holding scenario lets rendering finish before the close; close-queued keeps it
    // held, so the queued write cannot run before the window closes.
    if (p.heldRenderThread && !closeWhileQueued) ResumeThread(p.heldRenderThread);
    Close(p);
    if (closeWhileQueued) Check(GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES, "no file is written");
  } else {
    // The player never showed its controls, so it is killed without running the scenario.
    TerminateProcess(p.process.hProcess, 1);
  }
  std::printf("%s: %d passed, %d failed\n", scenario.c_str(), gPassed, gFailed);
  return gFailed ? 1 : 0;
}
