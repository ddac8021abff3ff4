// corvanelle: the song player for a Linux terminal. Renders the embedded
// song in the background; F6 plays it through ALSA, F7 writes it as a WAV
// file; q, Escape or Ctrl-C ends the program.

#include <pthread.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/embedded_song.h"
#include "shell/file_output.h"
#include "shell/linux/terminal_player.h"
#include "shell/player_logic.h"
#include "shell/render_job.h"
#include "song/song_file.h"

using namespace corvanelle;

namespace {

struct RenderThreadArgs {
  RenderJob* job;
  PlayerLogic* logic;
};

void* RenderThread(void* argument) {
  auto* args = static_cast<RenderThreadArgs*>(argument);
  args->job->Run(*args->logic);
  return nullptr;
}

bool StartRenderThread(RenderThreadArgs* args, std::string* error) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kRenderStackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int code = pthread_create(&thread, &attributes, RenderThread, args);
  pthread_attr_destroy(&attributes);
  if (code != 0) *error = std::strerror(code);
  return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    bool help = !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h");
    std::fprintf(help ? stdout : stderr,
                 "usage: corvanelle\n\n"
                 "Plays the song Corvanelle in the terminal: F6 plays it, F7 writes it\n"
                 "as a WAV file, q or Escape quits.\n");
    return help ? 0 : 2;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "corvanelle: needs a terminal (use corvanelle-render to write the WAV file)\n");
    return 1;
  }
  std::setlocale(LC_ALL, "");
  // A size limit fails the WAV write with its reason instead of ending the
  // player; interrupt, hang-up and termination let a write finish first
  // (the main loop ends the program after it).
  IgnoreFileSizeLimitSignal();

  static TerminalPlayer player;
  player.Open();
  static PlayerLogic logic(player);
  logic.Start();

  Song song;
  std::string error;
  if (!LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) {
    player.Close();
    std::fprintf(stderr, "corvanelle: the embedded song is damaged: %s\n", error.c_str());
    return 1;
  }
  static RenderJob job(song);
  logic.SetRenderJob(job);
  static RenderThreadArgs args{&job, &logic};
  if (!StartRenderThread(&args, &error)) {
    player.Close();
    std::fprintf(stderr, "corvanelle: cannot start the render thread: %s\n", error.c_str());
    return 1;
  }
  player.Run(logic, job);
  player.Close();
  std::fflush(stdout);
  // Ends the render and playback threads wherever they are, without
  // running destructors under their feet.
  std::_Exit(0);
}
