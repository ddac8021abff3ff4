// Building the node graph from the patch words, per-voice instantiation and
// release, and the engine's zero-filled aligned memory with its deferred frees.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/kernels.h"

namespace corvanelle {

Engine gEngine;

namespace {

// Every live block is linked here, so that ResetEngine can free shared nodes,
// which otherwise live until the process ends.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  void* raw;
};
BlockHeader* gLiveBlocks = nullptr;

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

void Unlink(BlockHeader* h) {
  if (h->prev) h->prev->next = h->next;
  else gLiveBlocks = h->next;
  if (h->next) h->next->prev = h->prev;
}

[[noreturn]] void OutOfMemory(size_t size) {
  std::fprintf(stderr, "corvanelle: out of memory (a block of %zu bytes)\n", size);
  std::abort();
}

}  // namespace

void* AllocBlock(size_t size) {
  void* raw = std::calloc(1, size + sizeof(BlockHeader) + 15);
  if (!raw) OutOfMemory(size);
  uintptr_t user = (reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader) + 15) & ~uintptr_t(15);
  BlockHeader* h = reinterpret_cast<BlockHeader*>(user - sizeof(BlockHeader));
  h->raw = raw;
  h->prev = nullptr;
  h->next = gLiveBlocks;
  if (gLiveBlocks) gLiveBlocks->prev = h;
  gLiveBlocks = h;
  return reinterpret_cast<void*>(user);
}

void DeferFree(void* block) {
  Engine& e = gEngine;
  if (e.releaseCount == e.releaseCapacity) {
    // More releases in one render block than the list holds: it grows, so
    // that every block stays valid until the end of the render block.
    uint32_t capacity = e.releaseCapacity ? e.releaseCapacity * 2 : kReleaseListCapacity;
    void** grown = static_cast<void**>(std::realloc(e.releaseList, capacity * sizeof(void*)));
    if (!grown) OutOfMemory(capacity * sizeof(void*));
    e.releaseList = grown;
    e.releaseCapacity = capacity;
  }
  e.releaseList[e.releaseCount++] = block;
}

void FlushReleaseList() {
  Engine& e = gEngine;
  while (e.releaseCount != 0) {
    BlockHeader* h = HeaderOf(e.releaseList[--e.releaseCount]);
    Unlink(h);
    std::free(h->raw);
  }
}

void InitWorkBlock(Node* node) { node->buffer = AllocBlock(kWorkBlockBytes); }

void ResetEngine() {
  while (gLiveBlocks) {
    BlockHeader* h = gLiveBlocks;
    gLiveBlocks = h->next;
    std::free(h->raw);
  }
  void** list = gEngine.releaseList;
  uint32_t capacity = gEngine.releaseCapacity;
  std::memset(static_cast<void*>(&gEngine), 0, sizeof(gEngine));
  gEngine.releaseList = list;
  gEngine.releaseCapacity = capacity;
  gEngine.currentVoice = &gEngine.noVoice;
  gEngine.randomState[0] = 1;
  gEngine.randomState[1] = 31337;
  if (!gEngine.releaseList) {
    gEngine.releaseList = static_cast<void**>(std::malloc(kReleaseListCapacity * sizeof(void*)));
    if (!gEngine.releaseList) OutOfMemory(kReleaseListCapacity * sizeof(void*));
    gEngine.releaseCapacity = kReleaseListCapacity;
  }
}

Node* CreateNode(uint32_t type, int32_t count, uint32_t w, uint32_t shared) {
  Node* node = static_cast<Node*>(AllocBlock(sizeof(Node)));
  if (type == kConstant) {
    auto floatAt = [](uint32_t word) {
      uint32_t bits = uint32_t(gEngine.words[word]) | uint32_t(gEngine.words[word + 1]) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return double(f);
    };
    double left = floatAt(w);
    node->output = StereoPair::Lanes(left, count == 2 ? floatAt(w + 2) : left);
  }
  gEngine.nodeTable[w] = node;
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
  Engine& e = gEngine;
  if (w >= e.nodeWords) return e.nodeTable[w];
  if (!shared) {
    if (e.voiceStampTable[w] == e.voiceSerial) return e.nodeTable[w];
    e.voiceStampTable[w] = e.voiceSerial;
  }
  uint16_t header = e.words[w];
  bool sharedDefinition = header & 0x8000;
  if (shared || sharedDefinition) {
    if (!sharedDefinition) return nullptr;  // a shared node never links to a per-voice node
    if (e.nodeTable[w]) return e.nodeTable[w];
  }
  uint32_t type = header & 0x7F;
  int32_t n = (header >> 8) & 0x7F;
  uint32_t asShared = sharedDefinition ? 1 : 0;
  Node* node = CreateNode(type, n, w, asShared);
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

Node* BuildEngine(uint8_t* score, const uint16_t* words, uint32_t nodeWords, uint32_t monoEnd,
                  uint32_t totalWords) {
  ResetEngine();
  Engine& e = gEngine;
  e.nodeTable = static_cast<Node**>(AllocBlock(sizeof(Node*) * totalWords));
  e.voiceStampTable = static_cast<uint32_t*>(AllocBlock(sizeof(uint32_t) * totalWords));
  e.sampleStamp += 1;
  e.words = words;
  e.nodeWords = nodeWords;
  e.monoEnd = monoEnd;
  e.totalWords = totalWords;

  // The track stream is stored as a running difference of bytes.
  uint32_t codedBytes;
  std::memcpy(&codedBytes, score + 12, 4);
  e.trackStream = score + 16;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < codedBytes; ++i) {
    sum = uint8_t(sum + e.trackStream[i]);
    e.trackStream[i] = sum;
  }

  uint32_t w = nodeWords;
  for (; w < monoEnd; w += 2) CreateNode(kConstant, 1, w, 1);
  for (; w < totalWords; w += 4) CreateNode(kConstant, 2, w, 1);
  return InstantiateNode(0, 1);
}

}  // namespace corvanelle
