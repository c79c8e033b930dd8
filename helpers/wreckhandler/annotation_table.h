// The annotations the application sets: a fixed table whose slots each
// carry a sequence counter (odd while a writer holds the slot), so that the
// crash path reads every value whole without taking a lock a crashed thread
// might hold, and allocates nothing.
#pragma once
#include <cstddef>

// 0, or the errno value: EINVAL (bad name or value), E2BIG (too long, or
// the table is full).
int SetAnnotation(const char* name, const char* value);
// 0, EINVAL or ENOENT.
int RemoveAnnotation(const char* name);
// Removes every annotation (wh_uninstall).
void ClearAnnotations();

using AnnotationVisitor = void (*)(const char* name, size_t nameLength, const char* value, size_t valueLength,
                                   void* context);
// Crash path: calls visit for each annotation with a consistent copy of its
// name and value. A slot whose writer never finishes (it crashed inside
// wh_set_annotation) is skipped after a bounded wait.
void VisitAnnotations(AnnotationVisitor visit, void* context);
