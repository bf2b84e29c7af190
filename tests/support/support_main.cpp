// Anchors the test-support library; shared helpers live beside it.
namespace qv::test {
int support_library_anchor = 0;
}
