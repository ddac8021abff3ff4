// corvanelle.exe: the Windows player. One small window (an EDIT control
// used as the top-level window) with the information text, a render and a
// play progress bar and a status line; F6 plays, F7 writes the WAV file.
// The commands themselves live in PlayerLogic; this file gives them
// windows, a timer, the Save dialog, wave-out playback and the threads.

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "data/packed_song.h"
#include "shell/player_logic.h"
#include "shell/render_job.h"
#include "shell/win32/wave_out_playback.h"
#include "song/pack.h"
#include "song/song_file.h"

namespace corvanelle {
namespace {

// Sent by the render thread to have a queued WAV file written on the main
// thread.
constexpr UINT kWriteWavMessage = WM_APP + 1;
// The one-shot play timer's identifier.
constexpr UINT_PTR kPlayStartTimer = 0;

// A text for the wide window functions, converted from the ANSI code page
// and cut to the buffer if need be. The window texts are all far shorter.
class WideText {
 public:
  WideText() = default;
  explicit WideText(const char* text) { Append(text); }

  WideText& Append(const char* text) {
    int room = int(kChars - 1 - length_);
    int bytes = int(std::min(std::strlen(text), size_t(room)));
    if (bytes > 0) length_ += size_t(MultiByteToWideChar(CP_ACP, 0, text, bytes, text_ + length_, room));
    text_[length_] = 0;
    return *this;
  }
  const wchar_t* c_str() const { return text_; }

 private:
  static constexpr size_t kChars = 1024;
  wchar_t text_[kChars] = {};
  size_t length_ = 0;
};

class Win32Player final : public PlayerWindow {
 public:
  HWND infoWindow = nullptr;
  HWND renderProgressBar = nullptr;
  HWND playProgressBar = nullptr;
  HWND statusBar = nullptr;
  WNDPROC previousProc = nullptr;
  RenderJob* job = nullptr;  // none if the embedded song cannot be read
  PlayerLogic* logic = nullptr;

  uint64_t NowMs() override { return GetTickCount64(); }

  void SetStatus(const char* text) override { SetWindowTextW(statusBar, WideText(text).c_str()); }

  void SetReadOnly() override { SendMessageW(infoWindow, EM_SETREADONLY, TRUE, 0); }

  void StartPlayTimer(uint32_t delayMs) override { SetTimer(infoWindow, kPlayStartTimer, delayMs, nullptr); }
  void KillPlayTimer() override { KillTimer(infoWindow, kPlayStartTimer); }

  bool AskSaveName(std::string* name) override {
    // The dialog edits the name in place; it returns the full path.
    char fileName[MAX_PATH] = {};
    std::strncpy(fileName, name->c_str(), MAX_PATH - 1);
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = infoWindow;
    dialog.lpstrFilter = "WAV files (*.wav)\0*.wav\0";
    dialog.nFilterIndex = 0;
    dialog.lpstrFile = fileName;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = "SAV the WAV";
    dialog.lpstrDefExt = "wav";
    dialog.Flags = 0;  // no question before an existing file is chosen: the writer never replaces one
    if (!GetSaveFileNameA(&dialog)) return false;
    *name = fileName;
    return true;
  }

  bool StartPlayback(std::string* error) override {
    if (!job) {
      *error = "there is no song";
      return false;
    }
    if (!playback_.Start(job->frames(), job->totalFrames(), error)) return false;
    playback_.StartPolling(playProgressBar);
    return true;
  }

  void WriteFinished() override { FlashWindow(infoWindow, FALSE); }

  void SetRenderProgress(int percent) override { SendMessageA(renderProgressBar, PBM_SETPOS, WPARAM(percent), 0); }

  void SendWriteMessage() override { SendMessageA(infoWindow, kWriteWavMessage, 0, 0); }

 private:
  WaveOutPlayback playback_;
};

Win32Player gPlayer;

// The InfoWindow's procedure in place of the text box's own, which gets
// every message not handled here. The window is a Unicode window, so the
// text box's procedure is called with the Unicode variant: the ANSI one
// would translate text messages such as WM_GETTEXT a second time.
LRESULT CALLBACK InfoWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      PostQuitMessage(0);  // the window stays; the process ends after the loop
      return 0;
    case WM_KEYDOWN:
      // Without a song there is nothing to play or write; the status keeps
      // saying why.
      if (!gPlayer.job && (wParam == VK_F6 || wParam == VK_F7)) return 0;
      if (wParam == VK_F6) {
        gPlayer.logic->PlayCommand();
        return 0;
      }
      if (wParam == VK_F7) {
        gPlayer.logic->SaveCommand();
        return 0;
      }
      break;
    case WM_TIMER:
      // The text box runs timers of its own (scrolling while selecting).
      if (wParam == kPlayStartTimer) {
        gPlayer.logic->TimerFired();
        return 0;
      }
      break;
    case kWriteWavMessage:
      gPlayer.logic->WriteMessage();
      return 0;
  }
  return CallWindowProcW(gPlayer.previousProc, window, message, wParam, lParam);
}

DWORD WINAPI RenderThread(void*) {
  gPlayer.job->Run(*gPlayer.logic);
  return 0;
}

// The shared information text with Windows line ends, then fifteen more
// line ends.
WideText InfoText() {
  WideText text;
  for (const char* line : kInfoLines) text.Append(line).Append("\r\n");
  for (int i = 0; i < 15; ++i) text.Append("\r\n");
  return text;
}

void CreateWindows() {
  HGDIOBJ font = GetStockObject(ANSI_FIXED_FONT);
  gPlayer.infoWindow = CreateWindowExW(0, L"EDIT", InfoText().c_str(),
                                       WS_VISIBLE | WS_CAPTION | WS_SYSMENU | ES_READONLY | ES_MULTILINE, 0, 0,
                                       500, 350, nullptr, nullptr, nullptr, nullptr);
  // The text box takes WS_BORDER out of its style while it is created, as
  // it draws its own border; that would leave the window without its title
  // bar and close box, so the full caption style is put back.
  SetWindowLongW(gPlayer.infoWindow, GWL_STYLE, GetWindowLongW(gPlayer.infoWindow, GWL_STYLE) | WS_CAPTION);
  SetWindowPos(gPlayer.infoWindow, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  gPlayer.previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(gPlayer.infoWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(InfoWindowProc)));
  SendMessageW(gPlayer.infoWindow, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);

  const DWORD barStyle = WS_CHILD | WS_VISIBLE | PBS_SMOOTH;
  gPlayer.renderProgressBar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, barStyle, 50, 140, 400, 50,
                                              gPlayer.infoWindow, nullptr, nullptr, nullptr);
  gPlayer.playProgressBar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, barStyle, 50, 200, 400, 50,
                                            gPlayer.infoWindow, nullptr, nullptr, nullptr);
  // The status bar places itself along the window's bottom edge.
  gPlayer.statusBar = CreateWindowExW(0, STATUSCLASSNAMEW, WideText(kStatusPrecalculating).c_str(),
                                      WS_CHILD | WS_VISIBLE, 50, 200, 400, 50, gPlayer.infoWindow, nullptr, nullptr,
                                      nullptr);
}

int RunPlayer() {
  // Registers the progress bar and status bar classes.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  CreateWindows();

  PlayerLogic logic(gPlayer);
  gPlayer.logic = &logic;
  logic.Start();  // StartTick

  // The song is carried packed and unpacked before the engine is built.
  // Damaged data (whatever its header claims) leaves the window with a
  // status that says so, and nothing to play or write.
  Song song;
  std::string error = "it does not unpack";
  size_t songBytes = UnpackedSize(kPackedSong, kPackedSongSize);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[songBytes]);
  if (!bytes || !Unpack(kPackedSong, kPackedSongSize, bytes.get(), songBytes) ||
      !LoadSong(bytes.get(), songBytes, &song, &error)) {
    SetWindowTextW(gPlayer.statusBar, WideText("Damaged song data: ").Append(error.c_str()).c_str());
  } else {
    // Built here, on the main thread, before any other thread exists. Never
    // destroyed: the process ends with the other threads still using it.
    gPlayer.job = new RenderJob(song);
    logic.SetRenderJob(*gPlayer.job);
    HANDLE thread = CreateThread(nullptr, kRenderStackBytes, RenderThread, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) CloseHandle(thread);
  }

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // Ends rendering and playback wherever they are.
  ExitProcess(0);
}

}  // namespace
}  // namespace corvanelle

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return corvanelle::RunPlayer(); }

// A broken invariant in the standard library ends the program without the
// default handler's message, whose C++ name demangler alone would be a
// fifth of the executable.
namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx
