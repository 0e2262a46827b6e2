# One mounted domain: the FUSE operations, the tree they answer from and its
# parts (extension calls, listing cache, content fetcher, write-back), and
# the thread that keeps the tree current.
add_library(ostrel_fphost_serve STATIC
  ${CMAKE_CURRENT_LIST_DIR}/domain_mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/container_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inode_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_items.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extension_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing_build.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing_prefetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cache_eviction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_fetcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploaded_contents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_back.cpp
  ${CMAKE_CURRENT_LIST_DIR}/new_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bounded_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preservation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/periodic_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/item_stat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_times.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attribute_changes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refusal_sentences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drop_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replacement_drop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extended_attributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../fuse_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/operations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/getattr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/opendir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/readdir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/readdirplus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/releasedir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/getxattr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/listxattr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/statfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/refusals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/mkdir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/remove.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/rename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../ops/setattr.cpp
)
target_include_directories(ostrel_fphost_serve PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(ostrel_fphost_serve PRIVATE FUSE_USE_VERSION=35)
target_link_libraries(ostrel_fphost_serve
  PUBLIC OstrelFileProvider PkgConfig::FUSE3 Threads::Threads
  PRIVATE ostrel_warnings)
