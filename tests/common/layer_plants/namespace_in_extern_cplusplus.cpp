// A namespace of a higher floor opened inside a linkage block.
extern "C++" {
namespace zivora::app {
int planted_in_extern_block = 1;
}
}
