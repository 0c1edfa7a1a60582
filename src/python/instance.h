// Instances of the module's classes that carry one C++ state value: the
// state is constructed in place after the interpreter allocated the object
// and destroyed before the object is freed.
#pragma once

#include <new>
#include <utility>

#include "pyutil.h"

namespace wayvane::python {

template <class State>
struct Instance {
  PyObject_HEAD State state;
};

template <class State>
State& state_of(PyObject* self) {
  return reinterpret_cast<Instance<State>*>(self)->state;
}

// Heap-type instances hold a reference to their class.
template <class State>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  state_of<State>(self).~State();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `cell`'s class holding `state`; null with the exception set.
template <class State>
Ref allocate(TypeCell& cell, State state) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return {};
  Ref object = Ref::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  new (&state_of<State>(object.get())) State(std::move(state));
  return object;
}

}  // namespace wayvane::python
