#pragma once
struct Secret {};
