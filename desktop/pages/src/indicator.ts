import { mount } from "svelte";
import IndicatorApp from "./IndicatorApp.svelte";

mount(IndicatorApp, { target: document.getElementById("app")! });
