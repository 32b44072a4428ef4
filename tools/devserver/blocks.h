#pragma once

// Blueprint blocks of the development server: a job whose tasks run a Python file of the
// developer's as their block, with the server's own runtime module and, optionally, a folder
// of files that the worker downloads as the block's dataset.

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::devserver {

struct BlockJob {
  std::string programFile;    // the block's Python program ("block.py" of each task)
  int tasks = 1;              // the job is split into this many tasks
  std::string datasetFolder;  // empty: no dataset
  // Files the block writes under outputs/out/ are delivered into this data folder (an id of
  // the server's data folders; 0: none), under deliverRoot.
  int deliverFolder = 0;
  std::string deliverRoot;
};

// Output port whose files a block job delivers into its data folder.
inline constexpr const char* kDeliveryPort = "out";

// The runtime module the server ships as "tarnix_runtime.py" (tools/devserver/tarnix_runtime.py).
extern const char* const kRuntimeModule;

// Port, node and file-list name of the dataset input of a block job.
inline constexpr const char* kDatasetPort = "dataset";
inline constexpr const char* kDatasetManifest = "dataset-input.json";

struct DatasetFile {
  std::string path;  // relative to the dataset folder, "/" separators
  std::uint64_t size = 0;
  std::filesystem::path file;
};

// What every task of a block job carries.
struct BlockJobContent {
  std::string title;
  Json::Value block;                       // the task document's "block"
  Json::Value inputs{Json::arrayValue};    // the task document's "inputs"
  std::vector<DatasetFile> dataFiles;      // data file N is dataFiles[N - 1]
};

// Reads the program and lists the dataset folder. Throws std::runtime_error with a sentence.
BlockJobContent loadBlockJob(const BlockJob& job);

// Whether a claim body offers blueprint blocks ("capabilities" holds "blocks").
bool claimOffersBlocks(const Json::Value& claim);

// Data file `id` of a job (1-based), when there is one.
const DatasetFile* dataFile(const BlockJobContent& content, std::uint64_t id);

}  // namespace tarnix::devserver
