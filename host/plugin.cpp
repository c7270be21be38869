// The plugin entry points: each passes its call on to the slot of the host
// application's table that the object carries.
#include <vorn.h>

extern "C" {

// Forwards calls on plugins, intercept actions and downloaded files through the function table
// each object points to, handing over the object itself as first argument so the host's function
// knows which one is meant. No state is kept here and nothing is checked, so the object, its table
// and the slot used must all be non-null. Results come back unchanged, which leaves their lifetime
// and ownership to the host's function.
VORN_API const char *vorn_plugin_get_name(vorn_plugin *plugin)
{
	return plugin->vtable->get_name(plugin);
}

VORN_API void vorn_plugin_register_finalizer(vorn_plugin *plugin, vorn_plugin_finalizer_fn fn)
{
	// The callback is neither stored nor called here; when it runs is up to the host.
	plugin->vtable->register_finalizer(plugin, fn);
}

VORN_API void vorn_plugin_register_option_callback(vorn_plugin *plugin, vorn_plugin_option_callback_fn fn)
{
	plugin->vtable->register_option_callback(plugin, fn);
}

VORN_API void vorn_intercept_action_reject(vorn_intercept_action *action)
{
	action->vtable->action_reject(action);
}

VORN_API void vorn_intercept_action_accept(vorn_intercept_action *action)
{
	action->vtable->action_accept(action);
}

VORN_API void vorn_intercept_action_set_alt_url(vorn_intercept_action *action, const vorn_iri *iri)
{
	// Only the pointer is handed on, with no copy made here, so how long iri must live depends on
	// the host's function.
	action->vtable->action_set_alt_url(action, iri);
}

VORN_API void vorn_intercept_action_set_local_filename(vorn_intercept_action *action, const char *local_filename)
{
	action->vtable->action_set_local_filename(action, local_filename);
}

VORN_API void vorn_plugin_register_url_filter_callback(vorn_plugin *plugin, vorn_plugin_url_filter_fn fn)
{
	plugin->vtable->register_url_filter(plugin, fn);
}

VORN_API const vorn_iri *vorn_downloaded_file_get_source_url(vorn_downloaded_file *file)
{
	return file->vtable->file_get_source_url(file);
}

VORN_API const char *vorn_downloaded_file_get_local_filename(vorn_downloaded_file *file)
{
	return file->vtable->file_get_local_filename(file);
}

VORN_API uint64_t vorn_downloaded_file_get_size(vorn_downloaded_file *file)
{
	return file->vtable->file_get_size(file);
}

VORN_API int vorn_downloaded_file_get_contents(vorn_downloaded_file *file, const void **data, size_t *size)
{
	// data and size are not preset here, so after a failure they hold whatever the host's function
	// left in them.
	return file->vtable->file_get_contents(file, data, size);
}

VORN_API FILE *vorn_downloaded_file_open_stream(vorn_downloaded_file *file)
{
	return file->vtable->file_open_stream(file);
}

VORN_API int vorn_downloaded_file_get_recurse(vorn_downloaded_file *file)
{
	return file->vtable->file_get_recurse(file);
}

VORN_API void vorn_downloaded_file_add_recurse_url(vorn_downloaded_file *file, const vorn_iri *iri)
{
	file->vtable->file_add_recurse_url(file, iri);
}

VORN_API void vorn_plugin_register_post_processor(vorn_plugin *plugin, vorn_plugin_post_processor_fn fn)
{
	plugin->vtable->register_post_processor(plugin, fn);
}

} // extern "C"
