// A namespace of a higher floor opened as an inline one.
namespace zivora::inline app {
int planted_inline = 1;
}
