/*
 * Parses HTML with gumbo while taking over its memory management. The parser allocates through
 * callbacks that link each block into a list owned by the tree, so dropping the list frees the
 * whole result in a loop, without recursion. Nodes handed out point into that memory and must not
 * outlive the HtmlTree.
 */
#include "framework/tools/picker/html_tree.h"

#include <cstddef>
#include <cstdlib>

namespace qs::picker {

struct HtmlTree::Arena {
  // The header in front of each allocation. Its alignment makes the memory right after it fit for
  // any ordinary type.
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block* head = nullptr;

  ~Arena() {
    while (head) {
      Block* next = head->next;
      std::free(head);
      head = next;
    }
  }

  static void* allocate(void* self, size_t size) {
    auto* arena = static_cast<Arena*>(self);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) std::abort();  // out of memory: nothing sound is left to do
    block->prev = nullptr;
    block->next = arena->head;
    if (arena->head) arena->head->prev = block;
    arena->head = block;
    return block + 1;
  }

  static void release(void* self, void* ptr) {
    if (!ptr) return;
    auto* arena = static_cast<Arena*>(self);
    // Steps back from the caller's pointer to the header that allocate put before it.
    Block* block = static_cast<Block*>(ptr) - 1;
    // Without a predecessor the block is the head, so the head has to move on.
    if (block->prev) {
      block->prev->next = block->next;
    } else {
      arena->head = block->next;
    }
    if (block->next) block->next->prev = block->prev;
    std::free(block);
  }
};

HtmlTree::HtmlTree(std::string_view html) : arena_(std::make_unique<Arena>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = arena_.get();
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

// The arena frees every block of the tree; the parser's own destroy is
// never called.
HtmlTree::~HtmlTree() = default;

const GumboNode* HtmlTree::document() const { return output_ ? output_->document : nullptr; }

const GumboVector* htmlChildrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

}  // namespace qs::picker
