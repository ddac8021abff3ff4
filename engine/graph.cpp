// Building the node graph from the patch words, per-voice instantiation and
// release, and the engine's zero-filled aligned memory with its deferred frees.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/kernels.h"
#include "song/format.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace corvanelle {

namespace {

#ifdef _WIN32
// Each thread's engine in a slot of the system's thread-local storage: the
// compiler's thread_local is emulated there, and its support code would add
// a kilobyte to the Windows player.
const DWORD gEngineSlot = TlsAlloc();
Engine* ThreadEngine() { return static_cast<Engine*>(TlsGetValue(gEngineSlot)); }
void SetThreadEngine(Engine* engine) { TlsSetValue(gEngineSlot, engine); }
#else
thread_local Engine* tCurrentEngine = nullptr;
Engine* ThreadEngine() { return tCurrentEngine; }
void SetThreadEngine(Engine* engine) { tCurrentEngine = engine; }
#endif

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

[[noreturn]] void OutOfMemory(size_t size) {
  std::fprintf(stderr, "corvanelle: out of memory (a block of %zu bytes)\n", size);
  std::abort();
}

}  // namespace

Engine::Engine() : currentVoice(&noVoice) { releaseList.reserve(kReleaseListCapacity); }

Engine::~Engine() {
  // Shared nodes live as long as their engine; so does everything released
  // and not yet flushed.
  while (liveBlocks) {
    BlockHeader* h = liveBlocks;
    liveBlocks = h->next;
    std::free(h->raw);
  }
}

Engine& CurrentEngine() {
  Engine* engine = ThreadEngine();
  if (!engine) {
    std::fprintf(stderr, "corvanelle: engine work outside an EngineScope\n");
    std::abort();
  }
  return *engine;
}

EngineScope::EngineScope(Engine& engine) : previous_(ThreadEngine()) { SetThreadEngine(&engine); }
EngineScope::~EngineScope() { SetThreadEngine(previous_); }

void* AllocBlock(size_t size) {
  Engine& e = CurrentEngine();
  // The block starts half-way into a 64-byte line, so that the header's
  // engine pointer and the block's first 32 bytes (a node's output, routine
  // and stamp) are one line. (Four pointers: 16 bytes on WebAssembly, which
  // sit in the same line all the same.)
  static_assert(sizeof(BlockHeader) == 4 * sizeof(void*) && sizeof(BlockHeader) <= 32);
  void* raw = std::calloc(1, size + sizeof(BlockHeader) + 63);
  if (!raw) OutOfMemory(size);
  uintptr_t user = ((reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader) + 31) & ~uintptr_t(63)) + 32;
  BlockHeader* h = reinterpret_cast<BlockHeader*>(user - sizeof(BlockHeader));
  h->raw = raw;
  h->engine = &e;
  h->prev = nullptr;
  h->next = e.liveBlocks;
  if (e.liveBlocks) e.liveBlocks->prev = h;
  e.liveBlocks = h;
  return reinterpret_cast<void*>(user);
}

// The list grows when a render block releases more than it holds, so that
// every block stays valid until the end of the render block.
void DeferFree(void* block) { HeaderOf(block)->engine->releaseList.push_back(block); }

void FlushReleaseList() {
  Engine& e = CurrentEngine();
  while (!e.releaseList.empty()) {
    BlockHeader* h = HeaderOf(e.releaseList.back());
    e.releaseList.pop_back();
    if (h->prev) h->prev->next = h->next;
    else e.liveBlocks = h->next;
    if (h->next) h->next->prev = h->prev;
    std::free(h->raw);
  }
}

void InitWorkBlock(Node* node) { node->buffer = AllocBlock(kWorkBlockBytes); }

Node* CreateNode(uint32_t type, int32_t count, uint32_t w, uint32_t shared) {
  Engine& e = CurrentEngine();
  Node* node = static_cast<Node*>(AllocBlock(NodeBytes[type]));
  if (type == kConstant) {
    auto floatAt = [&e](uint32_t word) {
      uint32_t bits = uint32_t(e.words[word]) | uint32_t(e.words[word + 1]) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return double(f);
    };
    double left = floatAt(w);
    node->output = StereoPair::Lanes(left, count == 2 ? floatAt(w + 2) : left);
  }
  e.nodeTable[w] = node;
  node->shared = shared;
  node->wordIndex = w;
  node->inputCount = count;
  node->type = type;
  node->process = ProcessTable[type];
  node->init = InitTable[type];
  if (node->init) node->init(node);
  return node;
}

Node* InstantiateNode(uint32_t w, uint32_t shared) {
  Engine& e = CurrentEngine();
  if (w >= e.nodeWords) return e.nodeTable[w];
  if (!shared) {
    if (e.voiceStampTable[w] == e.voiceSerial) return e.nodeTable[w];
    e.voiceStampTable[w] = e.voiceSerial;
  }
  const NodeHeader header{e.words[w]};
  const bool sharedDefinition = header.shared();
  if (shared || sharedDefinition) {
    if (!sharedDefinition) return nullptr;  // a shared node never links to a per-voice node
    if (e.nodeTable[w]) return e.nodeTable[w];
  }
  const int32_t n = int32_t(header.inputCount());
  const uint32_t asShared = sharedDefinition ? 1 : 0;
  Node* node = CreateNode(header.type(), n, w, asShared);
  for (int32_t i = 0; i < n; ++i) node->inputs[i] = InstantiateNode(e.words[w + 1 + i], asShared);
  node->params = e.words + w + 1 + n;
  return node;
}

void ReleaseNode(Node* node) {
  if (!node || node->shared) return;
  node->shared = 1;
  if (node->buffer) DeferFree(node->buffer);
  for (int32_t i = 0; node->inputCount > 0; ++i) {
    --node->inputCount;
    ReleaseNode(node->inputs[i]);
  }
  node->inputCount = -1;
  DeferFree(node);
}

Node* BuildEngine(const uint8_t* score, const uint16_t* words, uint32_t nodeWords, uint32_t monoEnd,
                  uint32_t totalWords) {
  Engine& e = CurrentEngine();
  e.nodeTable = static_cast<Node**>(AllocBlock(sizeof(Node*) * totalWords));
  e.voiceStampTable = static_cast<uint32_t*>(AllocBlock(sizeof(uint32_t) * totalWords));
  e.sampleStamp += 1;
  e.words = words;
  e.nodeWords = nodeWords;
  e.monoEnd = monoEnd;
  e.totalWords = totalWords;
  e.score = score;

  uint32_t w = nodeWords;
  for (; w < monoEnd; w += 2) CreateNode(kConstant, 1, w, 1);
  for (; w < totalWords; w += 4) CreateNode(kConstant, 2, w, 1);
  return InstantiateNode(0, 1);
}

}  // namespace corvanelle
