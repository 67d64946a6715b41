/*
 * Writes the staged rows first, because the observer needs the path the writer returns.
 */
#include "convert/context.hpp"

namespace vmx {

void deliver_picture(ConversionContext& context, const PictureDescription& picture) {
    const std::string path = context.writer.write(picture, context.staging.rows());
    context.observer.written(picture, path);
}

}  // namespace vmx
