#include "ads/render/mraid_picture.h"

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/thread_checks.h"
#include "platform/net/connection.h"
#include "platform/photos/photo_album.h"

std::shared_ptr<QMAMRAIDPicture> QMAMRAIDPicture::initWithURL(std::optional<net::URL> url) {
  auto picture = std::shared_ptr<QMAMRAIDPicture>(new QMAMRAIDPicture);
  picture->pictureURL_ = std::move(url);
  return picture;
}

void QMAMRAIDPicture::storeInPhotoAlbum() {
  WV_DCHECK_MAIN_THREAD();
  auto alert = uikit::AlertView::alertViewWithTitleMessageCancelButtonTitle(
      "Permission", "The ad is requesting to save an image in your photo album.", "Cancel");
  alert->addButtonWithTitle("Save");
  alert->setDelegate(weak_from_this());
  alert->show();
}

void QMAMRAIDPicture::alertViewClickedButtonAtIndex(const std::shared_ptr<uikit::AlertView>& alertView,
                                                    long buttonIndex) {
  WV_DCHECK_MAIN_THREAD();
  if (alertView && buttonIndex == alertView->firstOtherButtonIndex()) downloadImageWithURL(pictureURL_);
}

void QMAMRAIDPicture::report(const std::optional<net::URL>& url, const std::string& message) {
  if (auto d = delegate()) d->MRAIDPictureFailedToStorePictureWithURLMessage(*this, url, message);
}

void QMAMRAIDPicture::downloadImageWithURL(const std::optional<net::URL>& url) {
  WV_DCHECK_MAIN_THREAD();
  if (downloadStarted_) return;
  if (!url) {
    report(std::nullopt, "No image URL to store.");
    return;
  }
  if (!url->isHTTP()) {
    report(url, "Couldn't create URL request for " + url->absoluteString());
    return;
  }
  net::URLRequest request(*url);
  request.timeoutInterval = kDownloadTimeout;
  request.maxBodySize = kMaxPictureBytes;
  downloadStarted_ = true;
  auto self = shared_from_this();
  // One queue for every picture: a decode is the largest piece of memory a picture takes,
  // so two are never held at once.
  static const auto decoding = dispatch::Queue::createSerial("QMAMRAIDPicture.decode");
  net::sendAsynchronousRequest(
      std::move(request), net::deliverOn(decoding),
      [self, url = *url](net::URLResponsePtr, net::Bytes data, std::optional<foundation::Error> error) {
        std::optional<std::string> refusal;
        if (error) {
          refusal = error->localizedDescription();
        } else {
          refusal = refusalOfPicture(data);
        }
        if (refusal) net::Bytes().swap(data);
        dispatch::OperationQueue::mainQueue()->addOperationWithBlock(
            [self, url, refusal, png = std::make_shared<net::Bytes>(std::move(data))]() mutable {
              if (!refusal) {
                self->storeImage(std::move(*png));
                if (auto d = self->delegate()) d->MRAIDPictureDidStorePictureWithURL(*self, url);
                return;
              }
              self->report(url, "Failed to load " + url.absoluteString() + ". Error: " + *refusal);
            });
      });
}

std::optional<std::string> QMAMRAIDPicture::refusalOfPicture(const foundation::Bytes& data) {
  if (data.empty()) return "(null)";
  const auto size = uikit::Image::pixelSizeOfData(data);
  // What is no picture has no error to tell, as a failed download without one.
  if (!size) return "(null)";
  if (size->first > kMaxPictureSide || size->second > kMaxPictureSide ||
      std::uint64_t(size->first) * size->second > kMaxPicturePixels)
    return "the picture is " + std::to_string(size->first) + " x " + std::to_string(size->second) +
           " pixels, more than a phone's photo";
  // Decoded whole, so only a picture that is one goes to the album; its pixels go at once.
  if (!uikit::Image::imageWithDataWithinSize(data, kMaxPictureSide, kMaxPicturePixels)) return "(null)";
  return std::nullopt;
}

void QMAMRAIDPicture::storeImage(foundation::Bytes png) { photos::writeImageDataToSavedPhotosAlbum(std::move(png)); }
