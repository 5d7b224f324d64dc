// The source of the targets that build the shared precompiled headers
// (tolvexan_precompiled_headers in cmake/tolvexan.cmake): the header is
// all they compile.
