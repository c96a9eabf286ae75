// Result objects handed to JavaScript, and Promise work over a plain task value.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "vumo/napi/async.h"
#include "vumo/napi/errors.h"
#include "vumo/napi/napi_base.h"

namespace vumo::napi {

struct DataProperty {
  const char* name;
  napi_value value;
};

// A new object with `properties` in their order, each writable, enumerable and configurable as
// an object literal's are.
inline napi_value plainObject(napi_env env, std::initializer_list<DataProperty> properties) {
  const auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  napi_value object = nullptr;
  check(env, napi_create_object(env, &object), "Failed to create object");
  std::vector<napi_property_descriptor> descriptors;
  descriptors.reserve(properties.size());
  for (const DataProperty& property : properties) {
    descriptors.push_back(
        {property.name, nullptr, nullptr, nullptr, nullptr, property.value, attributes, nullptr});
  }
  check(env, napi_define_properties(env, object, descriptors.size(), descriptors.data()),
        "Failed to define properties");
  return object;
}

// A PromiseTask over a task value: `work` fills it in on a worker thread, `settle` turns it into
// the Promise's outcome on the JavaScript thread.
template <typename Task>
std::unique_ptr<PromiseTask> taskWork(Task task, void (*work)(Task&),
                                      PromiseTask::Outcome (*settle)(Napi::Env, Task&)) {
  class Work : public PromiseTask {
   public:
    Work(Task task, void (*work)(Task&), Outcome (*settle)(Napi::Env, Task&))
        : task_(std::move(task)), work_(work), settle_(settle) {}
    void execute() override { work_(task_); }
    Outcome complete(Napi::Env env) override { return settle_(env, task_); }

   private:
    Task task_;
    void (*work_)(Task&);
    Outcome (*settle_)(Napi::Env, Task&);
  };
  return std::make_unique<Work>(std::move(task), work, settle);
}

}  // namespace vumo::napi
